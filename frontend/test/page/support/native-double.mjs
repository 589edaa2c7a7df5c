// A test double of the native shell. It is wired in before the page loads in
// place of the WebKit message handler, records every command the page sends,
// and answers through the page's own window.__tarvioWire.reply, as the shell
// does. Its settings outlive page reloads, like agent.db.

/** @typedef {(args: any, double: NativeDouble) => unknown} Answer  throw a text to fail the call */

export class NativeDouble {
  constructor(settings = {}) {
    /** @type {{ id: number, cmd: string, args: any }[]} */
    this.calls = [];
    /** @type {Record<string, string>} */
    this.settings = { ...settings };
    /** @type {Map<string, Answer>} */
    this.answers = new Map();
    this.nextEventId = 1;
  }

  /** Answers `cmd` with `answer` from now on instead of the built-in behaviour. */
  on(cmd, answer) {
    this.answers.set(cmd, answer);
    return this;
  }

  /** Fails every call of `cmd` with `text`. */
  fail(cmd, text = `${cmd} failed`) {
    return this.on(cmd, () => {
      throw text;
    });
  }

  /** Holds the answers to `cmd` until the returned function is called. */
  hold(cmd) {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const inner = this.answers.get(cmd);
    this.on(cmd, async (args, d) => {
      await gate;
      return inner ? inner(args, d) : d.builtin(cmd, args);
    });
    return () => release();
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  /** The calls without the start-at-login switch that every drawing sends. */
  flow() {
    return this.calls.filter((c) => c.cmd !== 'plugin:autostart|enable').map((c) => [c.cmd, c.args]);
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  builtin(cmd, args) {
    switch (cmd) {
      case 'plugin:autostart|enable':
        return null;
      case 'plugin:app|version':
        return '1.0.9';
      case 'plugin:event|listen':
        return this.nextEventId++;
      case 'plugin:event|unlisten':
        return null;
      case 'plugin:dialog|message':
        return null;
      case 'get_settings':
        return { uuid: this.settings.uuid ?? '', code: this.settings.code ?? '', paired: this.settings.paired ?? '' };
      case 'save_settings':
        if (typeof args?.key !== 'string' || typeof args?.value !== 'string')
          throw 'invalid args for command save_settings';
        this.settings[args.key] = args.value;
        return null;
      case 'start_cloud_now':
      case 'stop_cloud_now':
        return null;
      default:
        if (cmd.startsWith('plugin:')) throw `Command ${cmd} not allowed by ACL`;
        throw `Command ${cmd} not found`;
    }
  }

  /** @param {string} text the posted message */
  async handle(text) {
    if (typeof text !== 'string') throw new Error('the page must post a JSON text');
    const { id, cmd, args } = JSON.parse(text);
    this.calls.push({ id, cmd, args });
    const answer = this.answers.get(cmd);
    try {
      const value = answer ? await answer(args, this) : this.builtin(cmd, args);
      return { ok: true, value: value ?? null };
    } catch (e) {
      return { ok: false, value: typeof e === 'string' ? e : String(e) };
    }
  }

  /**
   * Wires the double in as the web view's transport: WebKit's message handler
   * (answers by calls of window.__tarvioWire) or WebView2's web messages (answers
   * and events as messages of JSON).
   * @param {import('playwright-core').BrowserContext} context
   * @param {'webkit' | 'webview'} transport
   */
  async attach(context, transport = 'webkit') {
    this.transport = transport;
    await context.exposeBinding('__tarvioNativeDouble', (_source, text) => this.handle(text));
    await context.addInitScript((kind) => {
      const w = /** @type {any} */ (window);
      if (kind === 'webkit') {
        w.webkit = {
          messageHandlers: {
            tarvio: {
              postMessage(text) {
                const { id } = JSON.parse(text);
                w.__tarvioNativeDouble(text).then(({ ok, value }) => w.__tarvioWire.reply(id, ok, value));
              },
            },
          },
        };
        return;
      }
      const listeners = [];
      const deliver = (data) => listeners.forEach((l) => l({ data }));
      w.__tarvioWebMessage = deliver;
      w.chrome = {
        ...(w.chrome ?? {}),
        webview: {
          postMessage(text) {
            const { id } = JSON.parse(text);
            w.__tarvioNativeDouble(text).then(({ ok, value }) => deliver({ id, ok, value }));
          },
          addEventListener(type, listener) {
            if (type === 'message') listeners.push(listener);
          },
          removeEventListener() {},
        },
      };
    }, transport);
  }

  /**
   * Sends an event to the page as the shell does on this transport.
   * @param {import('playwright-core').Page} page
   */
  async emit(page, name, payload) {
    if (this.transport === 'webview') {
      await page.evaluate(([n, p]) => window.__tarvioWebMessage({ event: n, payload: p }), [name, payload]);
    } else {
      await page.evaluate(([n, p]) => window.__tarvioWire.event(n, p), [name, payload]);
    }
  }
}

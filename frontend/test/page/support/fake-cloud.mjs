// Runs the project's fake cloud service (tarvio-fake-cloud, built with the C++
// tests) as a child process and drives it through its control endpoints.
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:https';
import { connect } from 'node:tls';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../../../', import.meta.url));

export function fakeCloudBinary() {
  // A path given explicitly is the only one tried: an old build elsewhere must not stand in for it.
  const given = process.env.TARVIO_FAKE_CLOUD;
  if (given) return existsSync(given) ? given : null;
  const candidates = [
    path.join(ROOT, 'build/test/tests/fake_cloud/tarvio-fake-cloud'),
    path.join(ROOT, 'build/dev/tests/fake_cloud/tarvio-fake-cloud'),
  ];
  return candidates.find((p) => existsSync(p)) ?? null;
}

/** CI=true (or 1, yes): a missing prerequisite fails the run instead of skipping tests. */
export const STRICT = /^(1|true|yes)$/i.test(process.env.CI ?? '');

export const FAKE_CLOUD_MISSING =
  'tarvio-fake-cloud not found: build the C++ tests (scripts/test does) or set TARVIO_FAKE_CLOUD';

export class FakeCloud {
  /** @param {{ name: string, allowOrigin: string }} options */
  static async start({ name, allowOrigin }) {
    const binary = fakeCloudBinary();
    if (!binary) throw new Error(FAKE_CLOUD_MISSING);
    const tlsDir = mkdtempSync(path.join(tmpdir(), 'tarvio-fake-cloud-'));
    const child = spawn(
      binary,
      ['--host', '127.0.0.1', '--port', '0', '--tls-dir', tlsDir, '--name', name, '--allow-origin', allowOrigin],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    const port = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`fake cloud did not start: ${out}`)), 15000);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /listening (\d+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`fake cloud exited with ${code}: ${out}`));
      });
    });
    child.stdout.resume();
    const cloud = new FakeCloud(child, tlsDir, name, port);
    cloud.spki = await cloud.#serverSpki();
    return cloud;
  }

  constructor(child, tlsDir, name, port) {
    this.child = child;
    this.tlsDir = tlsDir;
    this.name = name;
    this.port = port;
    this.ca = readFileSync(path.join(tlsDir, 'ca.pem'));
    /** base64 SHA-256 of the server certificate's public key, for Chromium's trust flag */
    this.spki = '';
  }

  // The certificate is checked against the test CA here; Chromium is then
  // told to accept exactly this key.
  #serverSpki() {
    return new Promise((resolve, reject) => {
      const socket = connect({ host: '127.0.0.1', port: this.port, servername: this.name, ca: this.ca }, () => {
        const cert = new X509Certificate(socket.getPeerCertificate().raw);
        socket.end();
        const der = cert.publicKey.export({ type: 'spki', format: 'der' });
        resolve(createHash('sha256').update(der).digest('base64'));
      });
      socket.on('error', reject);
    });
  }

  /** Chromium's rule that sends the service's host name to this server. */
  hostRule() {
    return `MAP ${this.name} 127.0.0.1:${this.port}`;
  }

  #control(method, pathname, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const req = request(
        {
          host: '127.0.0.1',
          port: this.port,
          servername: this.name,
          ca: this.ca,
          method,
          path: pathname,
          headers: data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {},
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => (text += c));
          res.on('end', () =>
            res.statusCode && res.statusCode < 300
              ? resolve(text)
              : reject(new Error(`${method} ${pathname}: ${res.statusCode} ${text}`)),
          );
        },
      );
      req.on('error', reject);
      req.end(data);
    });
  }

  /**
   * Scripts the next answer to `method path`.
   * @param {{ method?: string, path: string, status?: number, headers?: Record<string, string>,
   *           body?: string, repeat?: boolean | number }} rule
   */
  respond({ method = 'POST', path: p, status = 200, headers = {}, body = '', repeat }) {
    const rule = { method, path: p, status, headers, body };
    if (repeat !== undefined) rule.repeat = repeat;
    return this.#control('POST', '/__control/respond', rule);
  }

  /** Scripts a JSON answer to the pairing endpoint. */
  answerPairing(status, body, contentType = 'application/json') {
    return this.respond({
      method: 'POST',
      path: '/device/printer/pair.php',
      status,
      headers: { 'Content-Type': contentType },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  }

  /** @returns {Promise<{ method: string, path: string, headers: any, body: string }[]>} */
  async requests() {
    const list = JSON.parse(await this.#control('GET', '/__control/requests'));
    return Array.isArray(list) ? list : list.requests;
  }

  reset() {
    return this.#control('POST', '/__control/reset', {});
  }

  async stop() {
    if (this.child.exitCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    rmSync(this.tlsDir, { recursive: true, force: true });
  }
}

/** A request header by name, whatever form the service records headers in. */
export function header(recorded, name) {
  const want = name.toLowerCase();
  const h = recorded.headers;
  if (Array.isArray(h)) {
    for (const entry of h) {
      const [k, v] = Array.isArray(entry) ? entry : [entry.name, entry.value];
      if (String(k).toLowerCase() === want) return v;
    }
    return undefined;
  }
  for (const [k, v] of Object.entries(h ?? {}))
    if (k.toLowerCase() === want) return Array.isArray(v) ? v.join(', ') : v;
  return undefined;
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PAIR_URL, requestPairing, type FetchFn } from '../../src/pairing';
import { cloudOrigin } from '../../cloud-origin.js';

const UUID = '3F2B8C1E-9a4d-4e6f-8b2a-1c3d5e7f9a0b';

function answering(
  status: number,
  body: string,
  statusText = '',
): { fetchFn: FetchFn; calls: [string, RequestInit][] } {
  const calls: [string, RequestInit][] = [];
  const fetchFn: FetchFn = async (input, init) => {
    calls.push([input, init]);
    return new Response(body, { status, statusText });
  };
  return { fetchFn, calls };
}

let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

it('posts the form to the built-in service origin with the agent header', async () => {
  const { fetchFn, calls } = answering(200, '{"success":true,"device_token":"tok"}');
  await requestPairing(UUID, '0042', fetchFn);
  expect(PAIR_URL).toBe(`${cloudOrigin()}/device/printer/pair.php`);
  const [url, init] = calls[0];
  expect(url).toBe(PAIR_URL);
  expect(init.method).toBe('POST');
  expect(init.headers).toEqual({
    'Content-Type': 'application/x-www-form-urlencoded',
    'X-Tarvio-Agent': 'TarvioCloudPrint/1.0',
  });
  expect(init.body).toBe(`uuid=${UUID}&code=0042`);
  expect(init.credentials).toBeUndefined();
});

describe('answer cases', () => {
  it.each([
    // status, body, outcome (token, null, or the error text)
    [200, '{"success":true,"device_token":"tok-1"}', { token: 'tok-1' }],
    [201, '{"success":1,"device_token":"tok-2","message":"ok"}', { token: 'tok-2' }],
    [200, '{"success":"false","device_token":"tok-3"}', { token: 'tok-3' }],
    [200, '{"success":true}', { token: null }],
    [200, '{"success":true,"device_token":""}', { token: null }],
    [200, '{"success":true,"device_token":null}', { token: null }],
    [200, '{"success":false,"message":"Invalid code"}', { error: 'Invalid code' }],
    [200, '{"success":false,"message":""}', { error: 'Pairing failed' }],
    [200, '{"success":0}', { error: 'Pairing failed' }],
    [200, '{}', { error: 'Pairing failed' }],
    [200, 'null', { error: 'Pairing failed' }],
    [403, '{"success":false,"message":"Forbidden"}', { error: 'HTTP error! status: 403' }],
    [500, '{"success":true,"device_token":"tok"}', { error: 'HTTP error! status: 500' }],
    [299, '{"success":true,"device_token":"tok-4"}', { token: 'tok-4' }],
    [300, '{"success":true,"device_token":"tok"}', { error: 'HTTP error! status: 300' }],
  ])('%i %s', async (status, body, outcome) => {
    const { fetchFn } = answering(status, body);
    const result = requestPairing(UUID, '1234', fetchFn);
    if ('token' in outcome) await expect(result).resolves.toBe(outcome.token);
    else await expect(result).rejects.toThrow(new Error(outcome.error));
  });

  it.each([
    [500, '<html><body>Internal Server Error</body></html>'],
    [200, 'OK'],
    [200, ''],
  ])('%i with a body that is not JSON fails on the body', async (status, body) => {
    const { fetchFn } = answering(status, body);
    const error = await requestPairing(UUID, '1234', fetchFn).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SyntaxError);
  });

  it('passes a network failure on', async () => {
    const failing: FetchFn = () => Promise.reject(new TypeError('Failed to fetch'));
    await expect(requestPairing(UUID, '1234', failing)).rejects.toThrow(TypeError);
    expect(log.mock.calls).toEqual([['Pairing request:', { uuid: UUID, code: '1234' }]]);
  });
});

it('writes the request, the status and the parsed answer to the console', async () => {
  const { fetchFn } = answering(403, '{"success":false,"message":"nope"}', 'Forbidden');
  await requestPairing(UUID, '1234', fetchFn).catch(() => {});
  expect(log.mock.calls).toEqual([
    ['Pairing request:', { uuid: UUID, code: '1234' }],
    ['Response status:', 403, 'Forbidden'],
    ['Response data:', { success: false, message: 'nope' }],
  ]);
});

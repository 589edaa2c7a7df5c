declare const __TARVIO_CLOUD_ORIGIN__: string;

export const PAIR_URL = `${__TARVIO_CLOUD_ORIGIN__}/device/printer/pair.php`;
export const AGENT = 'TarvioCloudPrint/1.0';

export interface PairingAnswer {
  success?: unknown;
  device_token?: unknown;
  message?: unknown;
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/**
 * Exchanges the business code and pairing code for the device token.
 * Resolves with the token, or with null when the service accepted the pair
 * but gave no token; rejects on every failure.
 */
export async function requestPairing(
  uuid: string,
  code: string,
  fetchFn: FetchFn = (input, init) => fetch(input, init),
  url: string = PAIR_URL,
): Promise<string | null> {
  console.log('Pairing request:', { uuid, code });
  const response = await fetchFn(url, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      'X-Tarvio-Agent': AGENT,
    },
    body: new URLSearchParams({ uuid, code }).toString(),
  });
  console.log('Response status:', response.status, response.statusText);
  // The body must be JSON whatever the status, so it is read first.
  const data = (await response.json()) as PairingAnswer;
  console.log('Response data:', data);
  if (!response.ok) throw new Error(`HTTP error! status: ${response.status}`);
  if (!data?.success) throw new Error(data?.message ? String(data.message) : 'Pairing failed');
  if (!data.device_token) return null;
  return data.device_token as string;
}

// The cloud service's origin, fixed when the page is built. The native client
// takes the same value from its own build setting, so both talk to one service.
export const DEFAULT_CLOUD_ORIGIN = 'https://cloud.tarvio.com';

/** @param {Record<string, string | undefined>} env */
export function cloudOrigin(env = process.env) {
  const raw = (env.TARVIO_CLOUD_ORIGIN ?? '').trim() || DEFAULT_CLOUD_ORIGIN;
  const url = new URL(raw);
  if (url.protocol !== 'https:' || url.pathname !== '/' || url.search || url.hash || url.username) {
    throw new Error(`TARVIO_CLOUD_ORIGIN must be an https origin, got "${raw}"`);
  }
  return url.origin;
}

// The browser peer's message layer in one import: the format's reader,
// writer and errors, the gateway messages and the peer datagrams.
export * from './format.js';
export * from './gateway.js';
export * from './peer.js';
export { encode, decode } from './schema.js';

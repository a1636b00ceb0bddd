// Everything that travels between a peer and the host on the data channels:
// the shared datagram header with its checked decode, and the logic, input,
// media and arbitrary datagrams.
export * from './header.js';
export * from './logic.js';
export * from './input.js';
export * from './media.js';

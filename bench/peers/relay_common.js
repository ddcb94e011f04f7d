'use strict';
// What both comparison relays share: envelope decoding, close-failure texts
// and unbuffered console lines.

// Each console line is one write, as the relay writes it, so the peers pay the
// same per-line cost.
const fs = require('node:fs');
const log = (line) => fs.writeSync(1, line);

const codeNames = {
  1000: ' (normal)', 1001: ' (going away)', 1002: ' (protocol error)', 1003: ' (unsupported data)',
  1005: ' (no status)', 1006: ' (abnormal closure)', 1007: ' (invalid payload data)',
  1008: ' (policy violation)', 1009: ' (message too big)', 1010: ' (mandatory extension missing)',
  1011: ' (internal server error)', 1015: ' (TLS handshake error)',
};
const closeText = (code, reason) =>
  `websocket: close ${code}${codeNames[code] || ''}${reason ? ': ' + reason : ''}`;

const FIELDS = ['msg_type', 'message', 'from', 'to'];
const FAILED = { msg_type: '_', message: '_', from: '_', to: '_' };

// An object whose four known members are strings (or null, which keeps the
// field) decodes; anything else is the failure marker, with its console line.
function decode(text) {
  const env = { msg_type: '', message: '', from: '', to: '' };
  try {
    const value = JSON.parse(text);
    if (value === null) return env;
    if (typeof value !== 'object' || Array.isArray(value)) throw new Error('not an object');
    for (const [key, member] of Object.entries(value)) {
      const field = key.toLowerCase();
      if (!FIELDS.includes(field) || member === null) continue;
      if (typeof member !== 'string') throw new Error('not a string');
      env[field] = member;
    }
    return env;
  } catch {
    log('JSON FAILED TO EXTRACT (wrong json format)\n');
    return FAILED;
  }
}

module.exports = { closeText, decode, log };

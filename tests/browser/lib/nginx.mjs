// nginx in front of the relay, configured from deploy/nginx.conf itself: only
// ports, addresses and certificate paths are swapped, so the proxy settings
// under test are the ones users copy.
import fs from 'node:fs';
import path from 'node:path';

import {
  Child, findExecutable, freePort, kSourceDir, run, waitFor,
} from './harness.mjs';

export const kDeployConfig = path.join(kSourceDir, 'deploy', 'nginx.conf');

export function findNginx() {
  return findExecutable(['nginx'], ['/usr/sbin', '/sbin', '/usr/local/sbin']);
}

// Each rewrite must match exactly once: when the example changes shape, this
// fails loudly instead of testing something else.
function rewrite(text, pattern, replacement) {
  const matches = text.match(new RegExp(pattern.source, `${pattern.flags.replace('g', '')}g`));
  if (!matches || matches.length !== 1) {
    throw new Error(`deploy/nginx.conf: expected exactly one match of ${pattern}, found ` +
      `${matches ? matches.length : 0}; update tests/browser/lib/nginx.mjs`);
  }
  return text.replace(pattern, replacement);
}

export function siteConfigFor(template, { relayPort, httpPort, tlsPort, cert, key }) {
  let site = template;
  site = rewrite(site, /server 127\.0\.0\.1:8080;/, `server 127.0.0.1:${relayPort};`);
  site = rewrite(site, /^\s*listen 80;$/m, `    listen 127.0.0.1:${httpPort};`);
  site = rewrite(site, /^\s*listen \[::\]:80;\n/m, '');
  site = rewrite(site, /^\s*listen 443 ssl;$/m, `    listen 127.0.0.1:${tlsPort} ssl;`);
  site = rewrite(site, /^\s*listen \[::\]:443 ssl;\n/m, '');
  site = rewrite(site, /^(\s*ssl_certificate\s+)\S+;$/m, `$1${cert};`);
  site = rewrite(site, /^(\s*ssl_certificate_key\s+)\S+;$/m, `$1${key};`);
  return site;
}

// The process-level frame that a distribution's /etc/nginx/nginx.conf would
// give, pointed at a private prefix.
function mainConfig(prefix, sitePath) {
  const temp = (name) => path.join(prefix, 'temp', name);
  return [
    // As root, nginx would drop its workers to a user that cannot enter the
    // private temporary directory.
    process.getuid?.() === 0 ? 'user root root;' : '',
    'worker_processes 1;',
    `pid ${path.join(prefix, 'nginx.pid')};`,
    `error_log ${path.join(prefix, 'logs', 'error.log')} info;`,
    'events { worker_connections 128; }',
    'http {',
    `  access_log ${path.join(prefix, 'logs', 'access.log')};`,
    `  client_body_temp_path ${temp('body')};`,
    `  proxy_temp_path ${temp('proxy')};`,
    `  fastcgi_temp_path ${temp('fastcgi')};`,
    `  uwsgi_temp_path ${temp('uwsgi')};`,
    `  scgi_temp_path ${temp('scgi')};`,
    `  include ${sitePath};`,
    '}',
    '',
  ].join('\n');
}

export class Nginx {
  constructor(binary, prefix) {
    this.binary = binary;
    this.prefix = prefix;
    this.child = null;
  }

  static async start(binary, prefix, relayPort) {
    fs.mkdirSync(path.join(prefix, 'logs'), { recursive: true });
    fs.mkdirSync(path.join(prefix, 'temp'), { recursive: true });
    const cert = path.join(prefix, 'cert.pem');
    const key = path.join(prefix, 'key.pem');
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
      '-days', '1', '-keyout', key, '-out', cert]);

    const nginx = new Nginx(binary, prefix);
    nginx.tlsPort = await freePort();
    nginx.httpPort = await freePort();
    const site = siteConfigFor(fs.readFileSync(kDeployConfig, 'utf8'),
      { relayPort, httpPort: nginx.httpPort, tlsPort: nginx.tlsPort, cert, key });
    const sitePath = path.join(prefix, 'chat-relay-site.conf');
    fs.writeFileSync(sitePath, site);
    nginx.confPath = path.join(prefix, 'nginx.conf');
    fs.writeFileSync(nginx.confPath, mainConfig(prefix, sitePath));

    nginx.child = new Child(binary, ['-p', prefix, '-e', path.join(prefix, 'logs', 'error.log'),
      '-c', nginx.confPath, '-g', 'daemon off;']);
    const child = nginx.child;
    await waitFor(async () => {
      if (!child.running) throw new Error(`nginx exited: ${child.output}${nginx.errorLog()}`);
      return fs.existsSync(path.join(prefix, 'nginx.pid'));
    }, { timeoutMs: 10000, everyMs: 25, what: 'nginx to start' });
    return nginx;
  }

  errorLog() {
    try {
      return fs.readFileSync(path.join(this.prefix, 'logs', 'error.log'), 'utf8');
    } catch (_) {
      return '';
    }
  }

  async stop() {
    if (this.child) await this.child.stop();
  }
}

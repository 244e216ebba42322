// Starts the AT Protocol's reference server for the Bluesky tests: a PDS with an in-memory PLC directory
// (@atproto/dev-env's TestNetworkNoAppView), with two accounts and an app password for the first.
//
//   node atproto-dev-network.js MODULES_FOLDER [--until-killed] [--pds-port N] [--plc-port N]
//
// MODULES_FOLDER holds node_modules/@atproto/dev-env. One JSON line on stdout says where everything is; the
// network stops when stdin closes, so that it never outlives the test that started it (or, with
// --until-killed, on SIGTERM alone, for scripts/run). The ports are free ones unless given, as scripts/run
// gives them so that an account added in one run names the same server in the next. A small control
// listener on loopback hands out access tokens that have already expired (signed with the PDS's own key), so
// that a session's renewal can be tested without waiting two hours.
'use strict';

const path = require('node:path');
const http = require('node:http');

async function main() {
  const folder = process.argv[2];
  if (!folder) throw new Error('usage: atproto-dev-network.js MODULES_FOLDER');
  const requireFrom = (name) => require(require.resolve(name, { paths: [path.join(folder, 'node_modules')] }));
  const devEnv = requireFrom('@atproto/dev-env');
  const auth = requireFrom('@atproto/pds/dist/account-manager/helpers/auth');

  const options = process.argv.slice(3);
  // Given as { port } or not at all: the servers' own settings spread over their defaults.
  const portOf = (name) => {
    const at = options.indexOf(name);
    return at >= 0 ? { port: Number(options[at + 1]) } : {};
  };
  const untilKilled = options.includes('--until-killed');
  const network = await devEnv.TestNetworkNoAppView.create({
    pds: portOf('--pds-port'),
    plc: portOf('--plc-port'),
  });
  const agent = network.pds.getClient();
  const made = {};
  for (const name of ['alice', 'bob']) {
    const res = await agent.com.atproto.server.createAccount({
      handle: `${name}.test`,
      email: `${name}@example.com`,
      password: `${name}-own-password`,
    });
    made[name] = res.data;
  }
  agent.setHeader('authorization', `Bearer ${made.alice.accessJwt}`);
  const appPassword = await agent.com.atproto.server.createAppPassword({ name: 'vaziv' });

  const ctx = network.pds.ctx;
  const expired = (did, scope) =>
    auth.createAccessToken({
      did,
      jwtKey: network.pds.jwtSecretKey(),
      serviceDid: ctx.cfg.service.did,
      scope,
      expiresIn: Math.floor(Date.now() / 1000) - 60,
    });
  const expiredRefresh = (did) =>
    auth.createRefreshToken({
      did,
      jwtKey: network.pds.jwtSecretKey(),
      serviceDid: ctx.cfg.service.did,
      expiresIn: Math.floor(Date.now() / 1000) - 60,
    });
  const control = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const did = url.searchParams.get('did') || made.alice.did;
      let body;
      if (url.pathname === '/expired-access') body = await expired(did);
      else if (url.pathname === '/expired-refresh') body = await expiredRefresh(did);
      else {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'text/plain' }).end(body);
    } catch (e) {
      res.writeHead(500).end(String(e));
    }
  });
  await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));

  process.stdout.write(
    JSON.stringify({
      pds: network.pds.url,
      plc: network.plc.url,
      control: `http://127.0.0.1:${control.address().port}`,
      handle: 'alice.test',
      did: made.alice.did,
      appPassword: appPassword.data.password,
      ownPassword: 'alice-own-password',
      bobHandle: 'bob.test',
      bobDid: made.bob.did,
    }) + '\n',
  );

  const stop = async () => {
    control.close();
    await network.close();
    process.exit(0);
  };
  if (!untilKilled) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(`the reference network did not start: ${e && e.stack ? e.stack : e}\n`);
  process.exit(2);
});

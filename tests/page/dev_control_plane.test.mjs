// The development control plane's demo page in Chromium, served by the
// real plane, with a real headless client on its session: every
// control-plane button reaches the client and shows its reply as text. The
// window's page commands (history versions, grant answers, the engine,
// logout) come from a scripted __vtIpc, as in the start-page tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SHOT_DIR } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// CTest names the build folder; by hand it is the tree's build/.
const BUILD = path.resolve(process.env.VT_BUILD_DIR ?? path.resolve(here, '../../build'));
const PLANE = path.join(BUILD, 'vt-dev-control-plane');
const CLIENT = path.join(BUILD, 'veltrano-client');
const WAIT = 20000;

// Polls `check` until it returns a truthy value; bounded.
async function until(what, check, limit = WAIT) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function started(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.ended = new Promise((resolve) => child.on('exit', resolve));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
  await child.ended;
  clearTimeout(timer);
}

// Replaces the shell's IPC object; replies come from window.__replies.
function installStub() {
  window.__calls = [];
  window.__replies = {};
  window.__vtIpc = {
    invoke(command, args) {
      window.__calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      const plan = window.__replies[command];
      if (!plan) return Promise.reject('unscripted command ' + command);
      return 'ok' in plan ? Promise.resolve(structuredClone(plan.ok)) : Promise.reject(plan.err);
    },
  };
}

const env = {};

before(async () => {
  assert.ok(existsSync(PLANE) && existsSync(CLIENT), `build ${PLANE} and ${CLIENT} first`);
  env.tmp = await mkdtemp(path.join(os.tmpdir(), 'vt-devcp-page-'));
  const ready = path.join(env.tmp, 'ready');
  env.plane = started(PLANE, ['--port', '0', '--ready-file', ready], process.env);
  const text = await until('the plane to listen', async () => existsSync(ready) && readFile(ready, 'utf8'));
  const fields = Object.fromEntries(text.trim().split('\n').map((l) => l.split('=')));
  env.token = fields.token;
  env.origin = `http://127.0.0.1:${fields.port}`;

  env.home = path.join(env.tmp, 'home');
  await mkdir(path.join(env.home, '.config', 'veltrano-client'), { recursive: true });
  await writeFile(path.join(env.home, '.config', 'veltrano-client', 'config.json'), JSON.stringify({
    ws_url: `ws://127.0.0.1:${fields.port}/ws`, token: fields.token, refresh_token: fields.refresh_token,
    workspace_path: '', page_roots: {}, variant: '',
  }));
  await mkdir(path.join(env.home, 'Documents'));
  await writeFile(path.join(env.home, 'Documents', 'outside-note.txt'), 'outside');
  env.client = started(CLIENT, ['--headless'], {
    HOME: env.home, XDG_CONFIG_HOME: path.join(env.home, '.config'), XDG_DATA_HOME: path.join(env.home, '.local/share'),
    PATH: '/usr/local/bin:/usr/bin:/bin', LANG: 'C.UTF-8', VT_DEV: '1',
  });

  env.browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await context.addInitScript(installStub);
  env.page = await context.newPage();
  env.errors = [];
  env.page.on('pageerror', (e) => env.errors.push(String(e)));
  await env.page.goto(`${env.origin}/index.html?token=${env.token}`);
});

after(async () => {
  await env.browser?.close();
  await stop(env.client);
  await stop(env.plane);
  if (env.tmp) await rm(env.tmp, { recursive: true, force: true });
});

const p = () => env.page;
const textOf = (id) => p().$eval('#' + id, (el) => el.textContent);
const reply = (command, plan) => p().evaluate(([c, s]) => { window.__replies[c] = s; }, [command, plan]);
const calls = (command) => p().evaluate((c) => window.__calls.filter((x) => x.command === c), command);

// Clicks and waits until the output shows a reply for `label` again.
async function press(button, out, label) {
  await p().$eval('#' + out, (el) => { el.textContent = ''; });
  await p().click('#' + button);
  await p().waitForFunction(([id, l]) => {
    const t = document.getElementById(id).textContent;
    return t.startsWith(l + ' → ');
  }, [out, label], { timeout: WAIT });
  return textOf(out);
}

test('the page shows the live session and sets up its workspace on it', async () => {
  await p().waitForFunction(() => document.getElementById('sessionPill').textContent.startsWith('client connected: quillon-client'),
    null, { timeout: WAIT });
  assert.equal(await p().evaluate(() => location.search), '', 'the token is taken out of the address');
  await p().waitForFunction(() => document.getElementById('wsOut').textContent.startsWith('workspace.set → ok'), null, { timeout: WAIT });
  env.root = JSON.parse((await textOf('wsOut')).split('\n').slice(1).join('\n')).result.root;
  assert.equal(env.root, path.join(env.home, 'veltrano', 'demo'));
  assert.match(await textOf('sessionEvents'), /client registered: quillon-client/);
  const listed = await press('wsList', 'wsOut', 'workspace.list');
  assert.equal(JSON.parse(listed.split('\n').slice(1).join('\n')).result.pages.demo, env.root);
});

test('file buttons reach the client; replies, markup included, show as text', async (t) => {
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b> ü';
  await p().fill('#fileContent', markup);
  const rows = [
    { button: 'fileWrite', label: 'file.write', shows: `"size": ${Buffer.byteLength(markup)}`,
      disk: async () => assert.equal(await readFile(path.join(env.root, 'hello.txt'), 'utf8'), markup) },
    { button: 'fileRead', label: 'file.read', shows: '"content": ',
      then: async () => assert.equal(await textOf('fileText'), 'content: ' + markup) },
    { button: 'dirList', label: 'dir.list', shows: '"hello.txt"' },
    { button: 'fileStat', label: 'file.stat', shows: '"is_dir": false' },
    { button: 'fileDelete', label: 'file.delete', shows: '"recycled": true',
      disk: async () => assert.equal(existsSync(path.join(env.root, 'hello.txt')), false) },
    { button: 'fileRead', label: 'file.read', error: true, shows: 'file.read → error: ' },
  ];
  for (const row of rows) {
    await t.test(`${row.button}${row.error ? ' after the delete' : ''}`, async () => {
      const shown = await press(row.button, 'fileOut', row.label);
      assert.ok(shown.includes(row.shows), shown);
      assert.equal(await p().$eval('#fileOut', (el) => el.classList.contains('error')), !!row.error);
      if (row.disk) await row.disk();
      if (row.then) await row.then();
    });
  }
  assert.equal(await p().evaluate(() => document.querySelectorAll('main img, main b').length), 0);
  assert.equal(await p().evaluate(() => window.__pwned), undefined);
});

test('a file that is no UTF-8 text shows as its size and base64, never decoded', async () => {
  await writeFile(path.join(env.root, 'blob.bin'), Buffer.from([0xff, 0xfe, 0x3c, 0x62, 0x3e]));
  await p().fill('#filePath', 'blob.bin');
  await press('fileRead', 'fileOut', 'file.read');
  assert.equal(await textOf('fileText'), 'content: 5 bytes, not UTF-8 text; base64: //48Yj4=');
  await p().fill('#filePath', 'hello.txt');
});

test('exec.run buttons run echo and sh -c in the workspace and show the output as text', async () => {
  assert.equal(await press('runEcho', 'execOut', 'exec.run echo'),
    'exec.run echo → exit code 0\nstdout:\nhello from exec.run\nstderr: (nothing)');
  await p().fill('#shScript', 'pwd; printf "a\\tb\\n<i>c</i>\\n"; echo err >&2; exit 3');
  assert.equal(await press('runSh', 'execOut', 'exec.run sh'),
    `exec.run sh → exit code 3\nstdout:\n${env.root}\na\tb\n<i>c</i>\nstderr:\nerr`);
  assert.equal(await p().$eval('#execOut', (el) => el.classList.contains('error')), false);
  assert.equal(await p().evaluate(() => document.querySelectorAll('#execOut i').length), 0);
  await p().fill('#shScript', 'exit 0');
  assert.equal(await press('runSh', 'execOut', 'exec.run sh'), 'exec.run sh → exit code 0\nstdout: (nothing)\nstderr: (nothing)');
});

test('history: a version of the workspace file is saved, listed and restored by name', async () => {
  const abs = path.join(env.root, 'hello.txt');
  await reply('vt_history_backup', { ok: { ok: true, skipped: false, file: abs, version: 1 } });
  await press('histSave', 'histOut', 'vt_history_backup');
  assert.deepEqual((await calls('vt_history_backup')).map((c) => c.args), [{ page: 'demo', path: abs }]);

  // The client has no version of it (the stub saved none): its own reply shows.
  assert.match(await press('histShow', 'histOut', 'file.history'), /"count": 0/);
  assert.equal(await p().$$eval('#histList li', (l) => l.length), 0);

  // One listed version: its Restore button asks the client for that version.
  const version = '20250301-090000-deadbeef@v1.txt';
  await p().route('**/dev/call', async (route) => {
    const body = route.request().postDataJSON();
    if (body.method !== 'file.history') return route.continue();
    return route.fulfill({ json: { reply: { id: 'x', result: {
      ok: true, file: abs, count: 1, items: [{ file: version, saved_at: '2025-03-01 09:00:00', bytes: 5 }] } } } });
  });
  await press('histShow', 'histOut', 'file.history');
  assert.equal(await textOf('histList'), `${version}  2025-03-01 09:00:00  5 bytesRestore`);
  await p().unroute('**/dev/call');
  const restored = await (async () => {
    await p().$eval('#histOut', (el) => { el.textContent = ''; });
    const sent = p().waitForRequest((r) => r.url().endsWith('/dev/call') && r.postDataJSON().method === 'file.restore');
    await p().click('#histList button');
    return (await sent).postDataJSON();
  })();
  assert.deepEqual(restored.params, { page: 'demo', path: abs, version });
  await p().waitForFunction(() => document.getElementById('histOut').textContent.startsWith('file.restore → error: '),
    null, { timeout: WAIT });
});

test('grants: an outside read is refused when the question is declined; list and clear reach the client', async () => {
  await reply('local_grant_pending', { ok: null });
  const outside = path.join(env.home, 'Documents', 'outside-note.txt');
  assert.equal(await p().inputValue('#outsidePath'), outside);
  await p().click('#outsideRead');
  // The headless client's own question is dismissed: a refusal.
  await p().waitForFunction(() => /→ error: .*outside-note\.txt/.test(document.getElementById('grantOut').textContent),
    null, { timeout: WAIT });
  assert.ok((await calls('local_grant_pending')).length >= 1, 'the page looks for a question while the read waits');
  assert.match(await press('grantList', 'grantOut', 'grant.list'), /"grants": \[\]/);
  assert.match(await press('grantClear', 'grantOut', 'grant.clear'), /"cleared": 0/);
});

test('an allowed outside read shows the file decoded, as the Files panel does', async () => {
  await reply('local_grant_pending', { ok: null });
  const outside = await p().inputValue('#outsidePath');
  const note = 'A note outside the workspace. ü <b>x</b>\n';
  // The headless client refuses the read; the reply of an allowed one stands in.
  await p().route('**/dev/call', async (route) => {
    if (route.request().postDataJSON().method !== 'file.read') return route.continue();
    return route.fulfill({ json: { reply: { id: 'x', result: {
      content: Buffer.from(note).toString('base64'), path: outside, size: Buffer.byteLength(note) } } } });
  });
  try {
    await press('outsideRead', 'grantOut', 'file.read ' + outside);
    assert.equal(await textOf('grantText'), 'content: ' + note);
    assert.equal(await p().evaluate(() => document.querySelectorAll('#grantText b').length), 0);
  } finally {
    await p().unroute('**/dev/call');
  }
  await press('grantList', 'grantOut', 'grant.list');
  assert.equal(await textOf('grantText'), '');
});

test('a question handed to the page shows until it is answered', async () => {
  const question = { id: 'g1-0', path: '/x/y.txt', root: '/x', op: 'read', kind: 'other', summary: 'S <b>', session_note: 'N' };
  await reply('local_grant_pending', { ok: question });
  await reply('local_grant_answer', { ok: true });
  await p().click('#outsideRead');
  await p().waitForSelector('#question:not([hidden])', { timeout: WAIT });
  assert.equal(await textOf('questionText'), 'The client asks: read /x/y.txt\nS <b>\nN');
  // The question is withdrawn only once answered: a poll between would hide it before the click.
  await p().click('#answerSession');
  await reply('local_grant_pending', { ok: null });
  await p().waitForSelector('#question[hidden]', { state: 'attached', timeout: WAIT });
  assert.deepEqual((await calls('local_grant_answer')).map((c) => c.args), [{ id: 'g1-0', decision: 'session' }]);
});

test('engine buttons show the client replies and say when there is no sidecar', async (t) => {
  const rows = [
    { button: 'engineStart', command: 'zph_local_start', plan: { err: '未找到 sidecar（客户端未正确安装）' },
      shows: 'zph_local_start → error: 未找到 sidecar（客户端未正确安装）\nThis client has no sidecar' },
    { button: 'engineStatus', command: 'zph_local_status', plan: { ok: { running: false } }, shows: '"running": false' },
    { button: 'engineSend', command: 'zph_local_send', plan: { err: '本地 zph 未启动' }, shows: 'error: 本地 zph 未启动' },
    { button: 'engineStop', command: 'zph_local_stop', plan: { ok: false }, shows: 'zph_local_stop → ok\nfalse' },
  ];
  for (const row of rows) {
    await t.test(row.command, async () => {
      await reply(row.command, row.plan);
      assert.ok((await press(row.button, 'engineOut', row.command)).includes(row.shows), await textOf('engineOut'));
    });
  }
  assert.deepEqual((await calls('zph_local_start')).at(-1).args, { cfg: { workspace: env.root } });
  assert.deepEqual((await calls('zph_local_send')).at(-1).args, { line: 'hello' });
  await mkdir(SHOT_DIR, { recursive: true });
  await p().screenshot({ path: path.join(SHOT_DIR, 'dev-control-plane.png'), fullPage: true });
  assert.deepEqual(env.errors, []);
});

test('outside the client window, or without a token, the page says so', async () => {
  const page = await env.browser.newPage();
  try {
    await page.goto(`${env.origin}/index.html`);
    await page.waitForFunction(() => /without a valid token \(HTTP 401\)/.test(document.getElementById('sessionPill').textContent),
      null, { timeout: WAIT });
    assert.equal(await page.$eval('#windowNote', (el) => el.hidden), false);
    await page.click('#engineStart');
    await page.waitForFunction(() => document.getElementById('engineOut').textContent
      === 'zph_local_start → error: not in the client window: no page command zph_local_start', null, { timeout: WAIT });
    await page.click('#fileWrite');
    await page.waitForFunction(() => document.getElementById('fileOut').textContent.startsWith('file.write → error: unknown token'),
      null, { timeout: WAIT });
  } finally {
    await page.close();
  }
});

test('a refused logout is shown and the page stays', async () => {
  await reply('logout', { err: '写入配置失败: denied' });
  assert.equal(await press('logout', 'accountOut', 'logout'), 'logout → error: 写入配置失败: denied');
  assert.deepEqual((await calls('logout')).map((c) => c.args), [{}]);
  assert.equal(new URL(p().url()).pathname, '/index.html');
});

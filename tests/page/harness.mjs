// Shared harness for the start-page tests: serves the page from assets/,
// drives Debian's Chromium and replaces the shell's IPC object with a stub
// whose replies each test scripts per command.
import { mkdir, readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
export const ASSET_DIR = path.join(repo, 'assets');
export const SCRIPT_PATH = '/assets/index-BoN-CrwL.js';
export const SHOT_DIR = process.env.PAGE_SHOT_DIR
  ? path.resolve(process.env.PAGE_SHOT_DIR)
  : path.join(repo, 'build', 'page-shots');

// Fixed start of the page clock; timers only move with tick().
const CLOCK_START = new Date('2025-03-01T09:00:00Z').getTime();

const SERVED = {
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  [SCRIPT_PATH]: ['index-BoN-CrwL.js', 'text/javascript; charset=utf-8'],
};

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const entry = SERVED[url.pathname];
    if (!entry) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = await readFile(path.join(ASSET_DIR, entry[0]));
    res.writeHead(200, { 'content-type': entry[1], 'cache-control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// In-page stand-in for the shell's IPC object, installed before the page's
// script. The initial replies come in the query of the page address, so one
// browser page serves every test of a file. A reply plan is one of
// {ok: value}, {err: value} (rejects with the value unchanged), {errObj: text}
// (rejects with an Error), {defer: true} (waits for settle()), or
// {seq: [plan, ...]} (one plan per call, the last one repeating).
function installStub() {
  const query = new URLSearchParams(location.search).get('stub');
  if (query === null) return;
  const replies = JSON.parse(query);
  const calls = [];
  const pending = [];
  const answer = (command, plan) => {
    if (plan && Array.isArray(plan.seq)) {
      const next = plan.seq.length > 1 ? plan.seq.shift() : plan.seq[0];
      return answer(command, next);
    }
    if (!plan) return Promise.reject(`unscripted command ${command}`);
    if ('ok' in plan) return Promise.resolve(structuredClone(plan.ok));
    if ('err' in plan) return Promise.reject(plan.err);
    if ('errObj' in plan) return Promise.reject(new Error(plan.errObj));
    return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
  };
  window.__stub = {
    calls,
    setReply(command, plan) { replies[command] = plan; },
    pendingCount(command) { return pending.filter((p) => p.command === command).length; },
    settle(command, plan, index) {
      const mine = pending.filter((p) => p.command === command);
      const p = mine[index];
      if (!p) throw new Error(`no pending ${command} call #${index}`);
      pending.splice(pending.indexOf(p), 1);
      if ('ok' in plan) p.resolve(structuredClone(plan.ok));
      else if ('errObj' in plan) p.reject(new Error(plan.errObj));
      else p.reject(plan.err);
    },
  };
  window.__vtIpc = {
    invoke(command, args, options) {
      calls.push({
        command,
        args: args === undefined ? '(none)' : JSON.parse(JSON.stringify(args)),
        argc: arguments.length,
        options: options === undefined ? '(none)' : options,
      });
      return answer(command, replies[command]);
    },
  };
}

export class StartPage {
  constructor(page) {
    this.page = page;
  }

  async setReply(command, plan) {
    await this.page.evaluate(([c, s]) => window.__stub.setReply(c, s), [command, plan]);
  }

  async settle(command, plan, index = 0) {
    await this.page.evaluate(([c, s, i]) => window.__stub.settle(c, s, i), [command, plan, index]);
  }

  async pendingCount(command) {
    return this.page.evaluate((c) => window.__stub.pendingCount(c), command);
  }

  async calls(command) {
    const all = await this.page.evaluate(() => window.__stub.calls);
    return command ? all.filter((c) => c.command === command) : all;
  }

  // Advances the page clock; each due timer runs with its follow-up microtasks.
  async tick(ms) {
    await this.page.clock.runFor(ms);
  }

  async click(id) {
    await this.page.click('#' + id);
  }

  async text(id) {
    return this.page.$eval('#' + id, (el) => el.textContent);
  }

  async shown(id) {
    return this.page.$eval('#' + id, (el) => getComputedStyle(el).display !== 'none');
  }

  // Which of the four views are displayed, in document order.
  async views() {
    return this.page.evaluate(() => ['loginView', 'enteringView', 'repairView', 'aboutView']
      .filter((id) => document.getElementById(id).style.display !== 'none'
        && getComputedStyle(document.getElementById(id)).display !== 'none'));
  }

  // What the login and entering views show.
  async status() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const tip = el('cloudTip');
      return {
        dot: el('statusDot').className,
        text: el('statusText').textContent,
        tip: getComputedStyle(tip).display === 'none' ? null : tip.textContent,
        entering: el('enteringSub').textContent,
      };
    });
  }

  async shot(name) {
    await mkdir(SHOT_DIR, { recursive: true });
    await this.page.screenshot({ path: path.join(SHOT_DIR, name + '.png'), fullPage: true });
  }
}

// One server, browser and page per test file; every open() loads a new
// document with its own stub, so calls and timers never leak between tests.
export function pageSuite({ before, after }) {
  const env = {};
  before(async () => {
    env.server = await startServer();
    // chromium.launch starts on a fresh, empty profile of its own.
    env.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });

  // Opens the start page afresh with the given reply plans; get_status
  // defaults to a fresh client that has not probed yet and has no token.
  let serial = 0;
  env.open = async (replies = {}) => {
    if (!env.page) {
      const context = await env.browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.clock.install({ time: CLOCK_START });
      // Paused: page timers move only with tick().
      await context.clock.pauseAt(CLOCK_START + 1000);
      await context.addInitScript(installStub);
      env.page = await context.newPage();
      env.page.on('pageerror', (e) => env.current?.errors.push(e));
      env.page.on('request', (r) => env.current?.requests.push(new URL(r.url()).pathname));
    }
    // Leave the previous document first so that none of its timers or calls survive.
    await env.page.goto('about:blank');
    const sp = new StartPage(env.page);
    sp.errors = [];
    sp.requests = [];
    // Any uncaught page error fails the test that caused it.
    sp.close = async () => {
      if (sp.errors.length) throw new Error('page errors: ' + sp.errors.map(String).join('; '));
    };
    env.current = sp;
    const stub = JSON.stringify({ get_status: { ok: statusReply() }, ...replies });
    serial += 1;
    await env.page.goto(`${env.server.origin}/index.html?n=${serial}&stub=${encodeURIComponent(stub)}`);
    return sp;
  };
  return env;
}

// A get_status reply; the page reads only cloud.* and config.ready.
export function statusReply({ checked = false, reachable = false, apiBase = '', error = '', ready = false } = {}) {
  return {
    cloud: { api_base: apiBase, checked, error, reachable },
    config: { pages: {}, ready, token_set: ready, workspace_path: '', ws_url: '' },
    version: '0.2.11',
    connected: false,
    product_line: 'vt',
  };
}

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { ASSET_DIR, SCRIPT_PATH, pageSuite, statusReply } from './harness.mjs';

const env = pageSuite({ before, after });

const UNREACHABLE_HINT = '请检查服务地址或网络；也可点下方「自检与修复」导出诊断包。';
const TIMEOUT_TIP = '已探测到控制面，但页面加载超时。\n可点下方「自检与修复」导出诊断包，或重启客户端重试。';
const unreachableTip = (base, reason) => `无法连接控制面：${base}\n原因：${reason}\n${UNREACHABLE_HINT}`;

test('document loads one module script and nothing else', async () => {
  const html = await readFile(path.join(ASSET_DIR, 'index.html'), 'utf8');
  assert.ok(!html.startsWith('\uFEFF'), 'no byte-order mark');

  const p = await env.open();
  try {
    const doc = await p.page.evaluate(() => {
      const head = document.head;
      const last = head.lastElementChild;
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        title: document.title,
        lastTag: last.tagName,
        lastType: last.getAttribute('type'),
        lastSrc: last.getAttribute('src'),
        crossorigin: last.getAttribute('crossorigin'),
        lastBody: last.textContent,
        scripts: document.scripts.length,
        beforeScript: last.previousElementSibling.tagName,
        others: document.querySelectorAll('link, img, iframe, object, embed').length,
        bodyChildren: [...document.body.children].map((c) => [c.id, c.style.display]),
      };
    });
    assert.deepEqual(doc, {
      lang: 'zh-CN',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: '本地应用 · 登录',
      lastTag: 'SCRIPT',
      lastType: 'module',
      lastSrc: SCRIPT_PATH,
      crossorigin: '',
      lastBody: '',
      scripts: 1,
      beforeScript: 'STYLE',
      others: 0,
      bodyChildren: [['loginView', ''], ['enteringView', 'none'], ['repairView', 'none'], ['aboutView', 'none']],
    });
    assert.deepEqual(p.requests, ['/index.html', SCRIPT_PATH]);

    // Every call goes through the IPC object with an argument object and no options.
    const [first] = await p.calls();
    assert.deepEqual(first, { command: 'get_status', args: {}, argc: 3, options: '(none)' });
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('before the first reply the status is pending; the last reply to arrive wins', async () => {
  const p = await env.open({ get_status: { defer: true } });
  try {
    assert.deepEqual(await p.status(), { dot: 'dot', text: '云端连接检测中...', tip: null, entering: '正在连接控制面' });

    // Polls follow the clock and do not wait for each other.
    await p.tick(2000);
    assert.equal(await p.pendingCount('get_status'), 2);

    await p.settle('get_status', { ok: statusReply({ ready: true }) }, 1);
    assert.equal((await p.status()).dot, 'dot online');
    await p.settle('get_status', { ok: statusReply({ ready: false }) }, 0);
    assert.deepEqual(await p.status(), { dot: 'dot', text: '请输入账号密码登录', tip: null, entering: '正在连接控制面' });
  } finally {
    await p.close();
  }
});

test('a rejected poll changes nothing and the next poll recovers', async () => {
  const p = await env.open({ get_status: { err: 'Command get_status not allowed by ACL' } });
  try {
    await p.tick(2000);
    assert.equal((await p.calls('get_status')).length, 2);
    assert.deepEqual(await p.status(), { dot: 'dot', text: '云端连接检测中...', tip: null, entering: '正在连接控制面' });

    await p.setReply('get_status', { ok: statusReply({ checked: true, apiBase: 'http://10.0.0.9:8000', error: 'timeout' }) });
    await p.tick(2000);
    assert.equal((await p.status()).tip, unreachableTip('http://10.0.0.9:8000', 'timeout'));

    // A failing poll leaves the last shown state alone.
    await p.setReply('get_status', { err: 'boom' });
    await p.tick(2000);
    assert.equal((await p.status()).text, '无法连接控制面');

    // Once the control plane answers, the tip goes away whatever it held.
    await p.setReply('get_status', { ok: statusReply({ checked: true, reachable: true }) });
    await p.tick(2000);
    assert.deepEqual(await p.status(), { dot: 'dot', text: '请输入账号密码登录', tip: null, entering: '正在连接控制面' });
    assert.deepEqual(await p.views(), ['loginView']);
  } finally {
    await p.close();
  }
});

test('poll decision rows', async (t) => {
  const rows = [
    {
      name: 'unreachable with base and reason, prefix kept in the tip',
      reply: statusReply({ checked: true, apiBase: 'wss://cp.example.test/', error: '连接被拒绝 <b>&amp;</b> *x*', ready: true }),
      want: { dot: 'dot', text: '无法连接控制面', tip: unreachableTip('wss://cp.example.test/', '连接被拒绝 <b>&amp;</b> *x*') },
      views: ['loginView'],
    },
    {
      name: 'unreachable without base or reason',
      reply: statusReply({ checked: true }),
      want: { dot: 'dot', text: '无法连接控制面', tip: unreachableTip('(未配置)', '未知') },
      views: ['loginView'],
    },
    {
      name: 'checked with reachable absent counts as unreachable',
      reply: { cloud: { checked: true, api_base: 'https://a.test' }, config: { ready: true } },
      want: { dot: 'dot', text: '无法连接控制面', tip: unreachableTip('https://a.test', '未知') },
      views: ['loginView'],
    },
    {
      name: 'ready and probed: entering view, wss:// dropped',
      reply: statusReply({ checked: true, reachable: true, apiBase: 'wss://cp.example.test', ready: true }),
      want: { dot: 'dot', text: '云端连接检测中...', tip: null, entering: '正在连接 cp.example.test' },
      views: ['enteringView'],
    },
    {
      name: 'ready and probed without base',
      reply: statusReply({ checked: true, reachable: true, ready: true }),
      want: { dot: 'dot', text: '云端连接检测中...', tip: null, entering: '正在连接控制面' },
      views: ['enteringView'],
    },
    {
      name: 'ready and probed, https base shown whole',
      reply: statusReply({ checked: true, reachable: true, apiBase: 'https://cp.example.test', ready: true }),
      want: { dot: 'dot', text: '云端连接检测中...', tip: null, entering: '正在连接 https://cp.example.test' },
      views: ['enteringView'],
    },
    {
      name: 'ready only, ws:// dropped',
      reply: statusReply({ apiBase: 'ws://127.0.0.1:8000', ready: true }),
      want: { dot: 'dot online', text: '已连接 127.0.0.1:8000', tip: null },
      views: ['loginView'],
    },
    {
      name: 'ready only, upper-case prefix shown whole',
      reply: statusReply({ apiBase: 'WSS://Cp.Test', ready: true }),
      want: { dot: 'dot online', text: '已连接 WSS://Cp.Test', tip: null },
      views: ['loginView'],
    },
    {
      name: 'ready, reachable flag set but not probed',
      reply: statusReply({ reachable: true, apiBase: 'https://cp.example.test', ready: true }),
      want: { dot: 'dot online', text: '已连接 https://cp.example.test', tip: null },
      views: ['loginView'],
    },
    {
      name: 'ready only without base',
      reply: statusReply({ ready: true }),
      want: { dot: 'dot online', text: '已连接云端，可直接登录', tip: null },
      views: ['loginView'],
    },
    {
      name: 'not ready though probed and reachable',
      reply: statusReply({ checked: true, reachable: true, apiBase: 'https://cp.example.test' }),
      want: { dot: 'dot', text: '请输入账号密码登录', tip: null },
      views: ['loginView'],
    },
    {
      name: 'reply without cloud',
      reply: { config: { ready: false }, version: '0.2.11' },
      want: { dot: 'dot', text: '请输入账号密码登录', tip: null },
      views: ['loginView'],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const p = await env.open({ get_status: { ok: row.reply } });
      try {
        const got = await p.status();
        if (!('entering' in row.want)) delete got.entering;
        assert.deepEqual(got, row.want);
        assert.deepEqual(await p.views(), row.views);
      } finally {
        await p.close();
      }
    });
  }
});

test('entering time-out brings the login view back, the next poll enters again', async () => {
  const entering = statusReply({ checked: true, reachable: true, apiBase: 'wss://cp.example.test', ready: true });
  const p = await env.open({ get_status: { ok: entering } });
  try {
    await p.shot('entering-view');
    await p.tick(7999);
    assert.deepEqual(await p.views(), ['enteringView']);

    await p.tick(1);
    assert.deepEqual(await p.views(), ['loginView']);
    assert.equal((await p.status()).tip, TIMEOUT_TIP);

    // The time-out tip lasts until the next poll, 2000 ms later at most.
    await p.tick(1999);
    assert.equal((await p.status()).tip, TIMEOUT_TIP);
    await p.tick(1);
    assert.deepEqual(await p.views(), ['enteringView']);
    assert.equal((await p.status()).tip, null);

    // The re-entry has its own 8000 ms time-out.
    await p.tick(7999);
    assert.deepEqual(await p.views(), ['enteringView']);
    await p.tick(1);
    assert.deepEqual(await p.views(), ['loginView']);
  } finally {
    await p.close();
  }
});

test('while entering, an unreachable poll updates the hidden login view only', async () => {
  const p = await env.open({
    get_status: { ok: statusReply({ checked: true, reachable: true, apiBase: 'wss://cp.example.test', ready: true }) },
  });
  try {
    await p.setReply('get_status', { ok: statusReply({ checked: true, apiBase: 'wss://cp.example.test', error: 'EOF', ready: true }) });
    await p.tick(2000);
    assert.deepEqual(await p.views(), ['enteringView']);
    assert.deepEqual(await p.status(), {
      dot: 'dot',
      text: '无法连接控制面',
      tip: unreachableTip('wss://cp.example.test', 'EOF'),
      entering: '正在连接 cp.example.test',
    });
    // The time-out still fires and replaces the tip; the next poll restores it.
    await p.tick(6000);
    assert.deepEqual(await p.views(), ['loginView']);
    assert.equal((await p.status()).tip, TIMEOUT_TIP);
    await p.tick(2000);
    assert.equal((await p.status()).tip, unreachableTip('wss://cp.example.test', 'EOF'));
    assert.deepEqual(await p.views(), ['loginView']);
  } finally {
    await p.close();
  }
});

test('the entering switch leaves the other views alone; the links cancel a pending time-out', async () => {
  const p = await env.open({ get_status: { ok: statusReply() }, diagnose: { defer: true }, vt_data_info: { defer: true } });
  try {
    await p.click('toRepair');
    assert.deepEqual(await p.views(), ['repairView']);

    await p.setReply('get_status', { ok: statusReply({ checked: true, reachable: true, ready: true }) });
    await p.tick(2000);
    assert.deepEqual(await p.views(), ['enteringView', 'repairView']);

    // The back button leaves the entering state alone.
    await p.setReply('get_status', { ok: statusReply() });
    await p.click('backBtn');
    assert.deepEqual(await p.views(), ['loginView', 'enteringView']);

    await p.click('toAbout');
    assert.deepEqual(await p.views(), ['aboutView']);

    // The switch's time-out finds the entering state cleared and does nothing.
    await p.tick(8000);
    assert.deepEqual(await p.views(), ['aboutView']);
    assert.equal((await p.status()).tip, null);
  } finally {
    await p.close();
  }
});

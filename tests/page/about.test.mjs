import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, statusReply } from './harness.mjs';

const env = pageSuite({ before, after });

const NOTE = '说明：行为开关出现非「(内置默认)」的值 = 包内默认被改动（配置漂移）；版本握手判定为红色 = 本机已低于云端要求，请尽快升级。';
const DEFAULT = '(内置默认)';

// aboutBody as a flat list: '# heading', [key, value, class], or '~ note'.
async function aboutRows(p) {
  return p.page.$$eval('#aboutBody > *', (els) => els.map((el) => {
    if (el.classList.contains('about-sec')) return '# ' + el.textContent;
    if (el.classList.contains('about-note')) return '~ ' + el.textContent;
    const k = el.querySelector(':scope > .k');
    const v = el.querySelector(':scope > .v');
    const cls = [...v.classList].filter((c) => c !== 'v').join(' ');
    if (el.className !== 'about-kv' || el.querySelectorAll('.k *, .v *').length) return 'unexpected ' + el.outerHTML;
    return [k.textContent, v.textContent, cls];
  }));
}

// The rows of one section, headings excluded.
function section(rows, heading) {
  const start = rows.indexOf('# ' + heading);
  assert.ok(start >= 0, 'section ' + heading);
  const out = [];
  for (const r of rows.slice(start + 1)) {
    if (typeof r === 'string') break;
    out.push(r);
  }
  return out;
}

const info = (extra = {}) => ({
  root: 'C:\\Users\\u\\AppData\\Local\\Veltrano',
  runtime: 'r', logs: 'C:\\Users\\u\\AppData\\Local\\Veltrano\\logs', usage: 'u', workspaces: 'w',
  legacy: null, legacy_exists: false,
  log_files: [],
  max_log_mb: DEFAULT,
  behavior_switches: [],
  version_compat: null,
  auto_update: null,
  ...extra,
});

async function openAbout(dataInfo, status = statusReply()) {
  const p = await env.open({ vt_data_info: { ok: dataInfo }, get_status: { ok: status } });
  await p.click('toAbout');
  assert.deepEqual(await p.views(), ['aboutView']);
  return p;
}

test('about before the first comparison and update check', async () => {
  const p = await openAbout({ log_files: [] }, { cloud: {} });
  try {
    assert.deepEqual(await aboutRows(p), [
      '# 版本',
      ['客户端版本', '(未知)', ''],
      ['数据根目录', '', ''],
      ['日志目录', '', ''],
      '# 行为开关（P0-1 生效值）',
      ['behavior_switches', '(无返回)', ''],
      '# 版本握手（相对云端）',
      ['判定', '未检查（启动 4 秒后自动握手）（pending）', ''],
      '# 自动更新',
      ['已检查', '否（启动 6 秒后自动检查）', ''],
      '# 摘要日志',
      ['log 文件', '(今天还没有)', ''],
      '~ ' + NOTE,
    ]);
    // vt_data_info and get_status go out together, each with an empty argument object.
    const calls = (await p.calls()).slice(1).map((c) => [c.command, c.args]);
    assert.deepEqual(calls, [['vt_data_info', {}], ['get_status', {}]]);
  } finally {
    await p.close();
  }
});

test('about with every field filled', async () => {
  const p = await openAbout(info({
    behavior_switches: [
      { name: 'VT_DEV', value: DEFAULT },
      { name: 'VT_WS_URL', value: 'wss://cp.example.test/ws' },
      { name: 'VT_READ_FENCE', value: '' },
      { name: 'VT_LOG_MAX_MB', value: ' (内置默认)' },
      { name: '<b>VT_X</b>', value: '**1** &amp;' },
    ],
    version_compat: { checked: true, decision: 'below', current: '0.2.11', min_client: '0.3.0', latest: '0.3.2', min_client_verified: true, source: 'online', error: '' },
    auto_update: { checked: true, available: true, current: '0.2.11', latest: '0.3.2', forced: true, notes: '' },
    log_files: [
      { name: 'vt-2025-02-25.log', bytes: 1 },
      { name: 'vt-2025-02-26.log', bytes: 2 },
      { name: 'vt-2025-02-27.log', bytes: 511 },
      { name: 'vt-2025-02-28.log', bytes: 512 },
      { name: 'vt-2025-03-01.log', bytes: 1536 },
    ],
  }));
  try {
    assert.deepEqual(await aboutRows(p), [
      '# 版本',
      ['客户端版本', '0.2.11', ''],
      ['数据根目录', 'C:\\Users\\u\\AppData\\Local\\Veltrano', ''],
      ['日志目录', 'C:\\Users\\u\\AppData\\Local\\Veltrano\\logs', ''],
      '# 行为开关（P0-1 生效值）',
      ['VT_DEV', DEFAULT, 'ok'],
      ['VT_WS_URL', 'wss://cp.example.test/ws', 'bad'],
      ['VT_READ_FENCE', '', 'bad'],
      ['VT_LOG_MAX_MB', ' (内置默认)', 'bad'],
      ['<b>VT_X</b>', '**1** &amp;', 'bad'],
      '# 版本握手（相对云端）',
      ['判定', '低于云端最低要求，请升级（below）', 'bad'],
      ['当前版本', '0.2.11', ''],
      ['云端最低要求', '0.3.0', 'bad'],
      ['云端最新版', '0.3.2', ''],
      ['数据来源', 'online', ''],
      '# 自动更新',
      ['已检查', '是', ''],
      ['有新版本', '是（0.3.2，强制）', 'bad'],
      '# 摘要日志',
      ['vt-2025-02-27.log', '0 KB', ''],
      ['vt-2025-02-28.log', '1 KB', ''],
      ['vt-2025-03-01.log', '2 KB', ''],
      '~ ' + NOTE,
    ]);
    await p.shot('about-view');
  } finally {
    await p.close();
  }
});

test('version handshake rows', async (t) => {
  const rows = [
    ['ok', { decision: 'ok', current: '0.2.11', min_client: '0.2.0', latest: '', source: 'offline', error: '' }, [
      ['判定', '达标（ok）', 'ok'], ['当前版本', '0.2.11', ''], ['云端最低要求', '0.2.0', ''], ['数据来源', 'offline', ''],
    ]],
    ['no limit', { decision: 'no_limit', current: '0.2.11', min_client: '', latest: '0.2.11', source: 'online', error: '' }, [
      ['判定', '未设下限（no_limit）', ''], ['当前版本', '0.2.11', ''], ['云端最新版', '0.2.11', ''], ['数据来源', 'online', ''],
    ]],
    ['unknown with an error', { checked: true, decision: 'unknown', current: '0.2.11', source: 'none', error: '网络不可达: dns error' }, [
      ['判定', '未确定（网络失败 = fail-open，不阻断）（unknown）', ''], ['当前版本', '0.2.11', ''], ['数据来源', 'none', ''], ['错误', '网络不可达: dns error', 'bad'],
    ]],
    ['an unknown decision word', { decision: 'later' }, [['判定', '未检查（启动 4 秒后自动握手）（later）', '']]],
    ['empty decision', { decision: '' }, [['判定', '未检查（启动 4 秒后自动握手）（pending）', '']]],
  ];
  const p = await openAbout(info());
  try {
    for (const [name, compat, want] of rows) {
      await t.test(name, async () => {
        await p.setReply('vt_data_info', { ok: info({ version_compat: compat }) });
        await p.click('aboutRefreshBtn');
        assert.deepEqual(section(await aboutRows(p), '版本握手（相对云端）'), want);
      });
    }
  } finally {
    await p.close();
  }
});

test('auto-update rows', async (t) => {
  const rows = [
    ['up to date', { checked: true, available: false, current: '0.2.11' }, [['已检查', '是', ''], ['有新版本', '否', 'ok']]],
    ['available null counts as false', { checked: true, available: null }, [['已检查', '是', ''], ['有新版本', '否', 'ok']]],
    ['available, not forced, no latest', { checked: true, available: true, forced: false }, [['已检查', '是', ''], ['有新版本', '是（）', 'bad']]],
    ['check failed', { checked: true, available: false, current: '0.2.11', error: '检查失败: <b>timeout</b> & *' }, [
      ['已检查', '是', ''], ['有新版本', '否', 'ok'], ['错误', '检查失败: <b>timeout</b> & *', 'bad'],
    ]],
    ['no available key', { checked: false }, [['已检查', '否（启动 6 秒后自动检查）', '']]],
  ];
  const p = await openAbout(info());
  try {
    for (const [name, update, want] of rows) {
      await t.test(name, async () => {
        await p.setReply('vt_data_info', { ok: info({ auto_update: update }) });
        await p.click('aboutRefreshBtn');
        assert.deepEqual(section(await aboutRows(p), '自动更新'), want);
      });
    }
  } finally {
    await p.close();
  }
});

test('log rows', async (t) => {
  const rows = [
    ['one empty file', [{ name: 'vt.log', bytes: 0 }], [['vt.log', '0 KB', '']]],
    ['two files, list order kept', [{ name: 'a.log', bytes: 1048576 }, { name: '*b*.log', bytes: 1535 }], [['a.log', '1024 KB', ''], ['*b*.log', '1 KB', '']]],
    ['list missing', undefined, [['log 文件', '(今天还没有)', '']]],
  ];
  const p = await openAbout(info());
  try {
    for (const [name, files, want] of rows) {
      await t.test(name, async () => {
        const data = info({ log_files: files });
        if (files === undefined) delete data.log_files;
        await p.setReply('vt_data_info', { ok: data });
        await p.click('aboutRefreshBtn');
        assert.deepEqual(section(await aboutRows(p), '摘要日志'), want);
      });
    }
  } finally {
    await p.close();
  }
});

test('loading and failing', async () => {
  const p = await env.open({ vt_data_info: { defer: true }, get_status: { defer: true } });
  try {
    await p.click('toAbout');
    assert.equal(await p.text('aboutBody'), '加载中...');
    // Nothing renders until both replies are in.
    await p.settle('vt_data_info', { ok: info() });
    assert.equal(await p.text('aboutBody'), '加载中...');
    await p.settle('get_status', { ok: statusReply() }, 1);
    assert.equal((await aboutRows(p))[1][1], '0.2.11');

    for (const [data, status, shown] of [
      [{ err: 'Error:  Command vt_data_info not allowed by ACL' }, { ok: statusReply() }, '加载失败：Command vt_data_info not allowed by ACL'],
      [{ ok: info() }, { err: '<b>状态</b>不可用' }, '加载失败：<b>状态</b>不可用'],
    ]) {
      await p.setReply('vt_data_info', data);
      await p.setReply('get_status', status);
      await p.click('aboutRefreshBtn');
      assert.equal(await p.text('aboutBody'), shown);
      assert.equal(await p.page.$eval('#aboutBody', (el) => el.children.length), 0);
    }

    // A refresh rebuilds the content in one piece.
    await p.setReply('get_status', { ok: statusReply() });
    await p.click('aboutRefreshBtn');
    await p.click('aboutRefreshBtn');
    assert.equal((await aboutRows(p)).filter((r) => r === '# 版本').length, 1);

    await p.click('aboutBackBtn');
    assert.deepEqual(await p.views(), ['loginView']);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, statusReply } from './harness.mjs';

const env = pageSuite({ before, after });

async function loginState(p) {
  return p.page.evaluate(() => {
    const btn = document.getElementById('loginBtn');
    const err = document.getElementById('loginErr');
    return {
      disabled: btn.disabled,
      button: btn.textContent,
      error: err.classList.contains('show') ? err.textContent : null,
    };
  });
}

async function fill(p, account, password) {
  await p.page.fill('#accountInput', account);
  await p.page.fill('#passwordInput', password);
}

test('login field checks', async (t) => {
  const rows = [
    { name: 'both empty', account: '', password: '', sent: null },
    { name: 'empty password', account: 'alice', password: '', sent: null },
    { name: 'empty account', account: '', password: 'secret', sent: null },
    { name: 'account of blanks', account: ' \t\u3000 ', password: 'secret', sent: null },
    { name: 'account trimmed, password of blanks sent as typed', account: '  alice  ', password: '   ', sent: { account: 'alice', password: '   ' } },
    { name: 'password kept with its blanks', account: 'bob', password: ' p w ', sent: { account: 'bob', password: ' p w ' } },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const p = await env.open({ login: { defer: true } });
      try {
        await fill(p, row.account, row.password);
        await p.click('loginBtn');
        const calls = await p.calls('login');
        if (row.sent === null) {
          assert.equal(calls.length, 0);
          assert.deepEqual(await loginState(p), { disabled: false, button: '登 录', error: '请输入账号和密码' });
        } else {
          assert.equal(calls.length, 1);
          // Exactly the two keys, nothing else.
          assert.deepEqual(calls[0].args, row.sent);
          assert.deepEqual(await loginState(p), { disabled: true, button: '登录中...', error: null });
        }
      } finally {
        await p.close();
      }
    });
  }
});

test('Enter logs in from the password field only, never twice', async () => {
  const p = await env.open({ login: { defer: true } });
  try {
    await fill(p, 'alice', 'pw');
    await p.page.press('#accountInput', 'Enter');
    assert.equal((await p.calls('login')).length, 0);
    assert.deepEqual(await loginState(p), { disabled: false, button: '登 录', error: null });

    await p.page.press('#passwordInput', 'Enter');
    assert.equal((await p.calls('login')).length, 1);
    assert.deepEqual(await loginState(p), { disabled: true, button: '登录中...', error: null });

    // In flight: neither Enter nor a click on the disabled button starts another.
    await p.page.press('#passwordInput', 'Enter');
    await p.page.click('#loginBtn', { force: true });
    assert.equal((await p.calls('login')).length, 1);

    await p.settle('login', { err: 'Error:  登录失败（401）：密码错误' });
    assert.deepEqual(await loginState(p), { disabled: false, button: '登 录', error: '登录失败（401）：密码错误' });

    // A new attempt hides the previous error while it runs.
    await p.page.press('#passwordInput', 'Enter');
    assert.equal((await p.calls('login')).length, 2);
    assert.deepEqual(await loginState(p), { disabled: true, button: '登录中...', error: null });
  } finally {
    await p.close();
  }
});

test('rejection texts', async () => {
  const rows = [
    [{ err: 'Error:  x' }, 'x'],
    [{ err: 'Error:\n\t 登录请求失败: timed out' }, '登录请求失败: timed out'],
    [{ err: 'Error:Error: twice' }, 'Error: twice'],
    [{ err: 'error: lower case stays' }, 'error: lower case stays'],
    [{ err: ' Error: not leading' }, ' Error: not leading'],
    [{ err: 'Command login not allowed by ACL' }, 'Command login not allowed by ACL'],
    [{ errObj: '登录响应缺少 token' }, '登录响应缺少 token'],
    [{ err: '<b>粗</b> & **星** &amp;' }, '<b>粗</b> & **星** &amp;'],
    [{ err: 42 }, '42'],
  ];
  const p = await env.open({ login: { defer: true } });
  try {
    await fill(p, 'alice', 'pw');
    for (const [index, [plan, shown]] of rows.entries()) {
      await p.click('loginBtn');
      await p.settle('login', plan);
      assert.deepEqual(await loginState(p), { disabled: false, button: '登 录', error: shown }, JSON.stringify(plan));
      assert.equal(await p.page.$eval('#loginErr', (el) => el.children.length), 0);
      assert.equal((await p.calls('login')).length, index + 1);
    }
  } finally {
    await p.close();
  }
});

test('a successful login leaves the button busy while the polls show an unreachable control plane', async () => {
  const p = await env.open({ login: { ok: { success: true, ready: true, api_base: 'https://cp.example.test', token: 't', user_uuid: 'u' } } });
  try {
    await fill(p, 'alice', 'pw');
    await p.click('loginBtn');
    assert.deepEqual(await loginState(p), { disabled: true, button: '登录中...', error: null });

    await p.page.press('#passwordInput', 'Enter');
    assert.equal((await p.calls('login')).length, 1);

    await p.setReply('get_status', { ok: statusReply({ checked: true, apiBase: 'https://cp.example.test', error: 'error sending request: connection refused', ready: true }) });
    await p.tick(2000);
    const st = await p.status();
    assert.equal(st.dot, 'dot');
    assert.equal(st.text, '无法连接控制面');
    assert.match(st.tip, /^无法连接控制面：https:\/\/cp\.example\.test\n原因：error sending request: connection refused\n/);
    assert.deepEqual(await loginState(p), { disabled: true, button: '登录中...', error: null });
    assert.deepEqual(await p.views(), ['loginView']);
    await p.shot('login-unreachable');
  } finally {
    await p.close();
  }
});

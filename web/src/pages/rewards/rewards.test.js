import {describe, expect, it, vi} from 'vitest';

import {canApplyInviteCode, createInvitePager, createRewardsPage, filterCounts, invitationLink, inviteStatusBadge, loadReferralState, rewardDialogOf, summaryCard, validateReferralSummary,} from './rewards.js';

const stats = (changes = {}) => ({
  referralCode: 'ADA-42',
  rewardConfig: {
    referrerRewardDays: 7,
    refereeRewardDays: 3,
    maxRewardDays: 30,
    signupWindowDays: 7,
    enabled: true,
  },
  stats: {totalRewardDays: 14},
  balance: {availableSeconds: 0, claimableDays: 0},
  ...changes,
});
const withConfig = (changes) => stats({rewardConfig: {...stats().rewardConfig, ...changes}});

describe('summary checks', () => {
  it('accepts a whole summary and marks time rewards', () => {
    expect(validateReferralSummary(stats())).toMatchObject({supportsTimeRewards: true});
  });

  it.each([
    ['a fractional total', stats({stats: {totalRewardDays: 1.5}}), 'Invalid referral summary'],
    ['a negative total', stats({stats: {totalRewardDays: -1}}), 'Invalid referral summary'],
    ['a total as text', stats({stats: {totalRewardDays: '3'}}), 'Invalid referral summary'],
    ['an unsafe total', stats({stats: {totalRewardDays: 2 ** 53}}), 'Invalid referral summary'],
    ['a code as number', stats({referralCode: 42}), 'Invalid referral summary'],
    ['no rules', stats({rewardConfig: null}), 'Invalid referral summary'],
    ['a fractional cap', withConfig({maxRewardDays: 2.5}), 'Invalid reward settings'],
    ['a window as text', withConfig({signupWindowDays: '7'}), 'Invalid reward settings'],
    ['a switch as text', withConfig({enabled: 'yes'}), 'Invalid reward switch'],
    ['a balance without days', stats({balance: {availableSeconds: 1}}), 'Invalid reward balance'],
  ])('rejects %s', (_, data, message) => {
    expect(() => validateReferralSummary(data)).toThrow(message);
  });

  it.each([
    ['without the switch', withConfig({enabled: undefined})],
    ['without a balance', stats({balance: null})],
    ['without a cap', withConfig({maxRewardDays: null})],
  ])('has no time rewards %s', (_, data) => {
    const summary = validateReferralSummary(data);
    expect(summary.supportsTimeRewards).toBe(false);
    expect(canApplyInviteCode(summary)).toBe(false);
    expect(summaryCard(summary))
        .toMatchObject({legacy: true, rewardsLine: null, showFigures: false});
  });

  it('shows the programme off without a code form but with the friends', () => {
    const summary = validateReferralSummary(withConfig({enabled: false}));
    expect(canApplyInviteCode(summary)).toBe(false);
    expect(summaryCard(summary))
        .toMatchObject({legacy: false, rewardsLine: 'disabled', showFigures: false});
    expect(canApplyInviteCode({...validateReferralSummary(stats()), canEnterCode: false}))
        .toBe(false);
  });
});

describe('summary card', () => {
  const invite = (status, n) => ({id: n, status});

  it('fills the bar to 100 per cent past the cap and shows the held days', () => {
    const summary = validateReferralSummary(stats({
      stats: {totalRewardDays: 45},
      capReached: true,
      balance: {availableSeconds: 9, claimableDays: 2}
    }));
    expect(summaryCard(summary))
        .toMatchObject({barPercent: 100, capReached: true, heldDays: 2, cap: 30});
  });

  it('counts seven invites without counts of the service, rewarded among the first five', () => {
    const invites = [
      'rewarded', 'pending', 'rewarded', 'revoked', 'pending', 'rewarded', 'rewarded'
    ].map(invite);
    const card = summaryCard(validateReferralSummary(stats({invites})));
    expect(card).toMatchObject({invited: 7, rewarded: 2, showViewAll: true});
    expect(card.preview).toHaveLength(5);
  });

  it('hides the figures with a cap of 0', () => {
    const summary =
        validateReferralSummary(stats({...withConfig({maxRewardDays: 0}), capReached: true}));
    expect(summaryCard(summary))
        .toMatchObject({showFigures: false, capReached: false, heldDays: 0});
  });

  it('uses the service counts when it sends them', () => {
    const summary = validateReferralSummary(stats(
        {invites: [invite('rewarded', 1)], invitesSummary: {total: 12, rewarded: 9, pending: 1}}));
    expect(summaryCard(summary)).toMatchObject({invited: 12, rewarded: 9, showViewAll: true});
  });
});

describe('invite badges and the reward dialog', () => {
  it.each([
    [{status: 'rewarded', rewardDays: 7}, 'invitation.list.statusRewarded', {days: 7}, 'success'],
    [
      {status: 'rewarded', rewardDays: 7, held: true}, 'invitation.list.statusRewarded', {days: 7},
      'held'
    ],
    [
      {status: 'rewarded', rewardDays: 7, capReached: true}, 'invitation.list.capReached', {},
      'muted'
    ],
    [{status: 'rewarded', rewardDays: 0}, 'invitation.list.capReached', {}, 'muted'],
    [{status: 'pending'}, 'invitation.list.filterPending', {}, 'info'],
    [{status: 'revoked'}, 'invitation.list.statusRevoked', {}, 'muted'],
    [{status: 'expired'}, 'invitation.list.statusExpired', {}, 'muted'],
  ])('%j', (item, key, params, tone) => {
    expect(inviteStatusBadge(item)).toEqual({key, params, tone});
  });

  it.each([
    [null, null],
    [{pending: true, refereeRewardDays: 3}, null],
    [{pending: false, refereeRewardDays: 0}, null],
    [
      {refereeRewardDays: 3, refereeEndDate: '2099-01-01'},
      {days: 3, endDate: '2099-01-01', held: false}
    ],
    [{refereeRewardDays: 3, refereeHeld: true}, {days: 3, endDate: null, held: true}],
  ])('%j gives the dialog %j', (data, dialog) => expect(rewardDialogOf(data)).toEqual(dialog));

  it('never counts a negative "other"', () => {
    expect(filterCounts({total: 10, rewarded: 6, pending: 5}, null))
        .toEqual({all: 10, rewarded: 6, pending: 5, other: 0});
    expect(filterCounts(null, {
      invitesSummary: {total: 4, rewarded: 1, pending: 1}
    })).toMatchObject({other: 2});
    expect(filterCounts(null, {})).toBeNull();
  });

  it('encodes the code in the invitation link', () => {
    expect(invitationLink('https://site.example', 'A B/1'))
        .toBe('https://site.example/i/A%20B%2F1');
  });
});

/** A promise with its resolve and reject at hand. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return {promise, resolve, reject};
}

describe('friends pager', () => {
  it('asks page after page with the rows held as offset, until there are no more', async () => {
    const loadPage = vi.fn(async ({offset}) => ({
                             items: [{id: offset}, {id: offset + 1}],
                             hasMore: offset === 0,
                             summary: {total: 4},
                           }));
    const pager = createInvitePager(loadPage);
    await pager.reload('rewarded');
    await pager.loadMore();
    await pager.loadMore();
    expect(loadPage.mock.calls.map(([query]) => query)).toEqual([
      {status: 'rewarded', offset: 0, limit: 20},
      {status: 'rewarded', offset: 2, limit: 20},
    ]);
    expect(pager.state).toMatchObject({hasMore: false, loading: false, summary: {total: 4}});
    expect(pager.state.items.map((item) => item.id)).toEqual([0, 1, 2, 3]);
  });

  it('never mixes the rows of two filters', async () => {
    const answers = {all: deferred(), pending: deferred()};
    const pager = createInvitePager(({status}) => answers[status].promise);
    const first = pager.reload('all');
    const second = pager.reload('pending');
    answers.pending.resolve({items: [{id: 'p'}], hasMore: false, summary: {total: 1}});
    await second;
    answers.all.resolve({items: [{id: 'a'}], hasMore: true, summary: {total: 9}});
    await first;
    expect(pager.state)
        .toMatchObject({filter: 'pending', hasMore: false, loading: false, summary: {total: 1}});
    expect(pager.state.items).toEqual([{id: 'p'}]);
  });

  it('keeps the rows of a failed page and drops the failure of an older filter', async () => {
    let fail = false;
    const old = deferred();
    const pager = createInvitePager(async ({status, offset}) => {
      if (status === 'other') return old.promise;
      if (fail) throw new Error('down');
      return {items: [{id: offset}], hasMore: true};
    });
    await pager.reload('all');
    fail = true;
    await pager.loadMore();
    expect(pager.state).toMatchObject({failed: true, loading: false});
    expect(pager.state.items).toHaveLength(1);

    fail = false;
    const stale = pager.reload('other');
    await pager.reload('all');
    old.reject(new Error('late'));
    await stale;
    expect(pager.state).toMatchObject({filter: 'all', failed: false, loading: false});
  });
});

describe('loading the programme', () => {
  it('keeps asking for the membership refresh until it answers', async () => {
    const loadSummary = async () => stats();
    expect(await loadReferralState(loadSummary, async () => null, true))
        .toMatchObject(
            {needsMembershipRefresh: true, failed: true, summary: {supportsTimeRewards: true}});
    expect(await loadReferralState(loadSummary, async () => ({nodes: []}), true))
        .toMatchObject({needsMembershipRefresh: false, failed: false});
    const refresh = vi.fn();
    expect(await loadReferralState(loadSummary, refresh, false)).toMatchObject({failed: false});
    expect(refresh).not.toHaveBeenCalled();
  });

  it('holds no summary when it is rejected', async () => {
    expect(await loadReferralState(async () => stats({referralCode: 7}), vi.fn(), false))
        .toEqual({summary: null, needsMembershipRefresh: false, failed: true});
  });
});

describe('rewards page', () => {
  const KNOWN = new Set(['invitation.errors.REFERRAL_SELF']);

  function makePage(changes = {}) {
    const deps = {
      loadStats: vi.fn(async () => stats()),
      applyCode: vi.fn(async () => ({pending: false, refereeRewardDays: 3})),
      refreshMembership: vi.fn(async () => ({nodes: []})),
      writeClipboard: vi.fn(async () => {}),
      openRedeem: vi.fn(async () => {}),
      hasMessage: (key) => KNOWN.has(key),
      websiteRoot: 'https://site.example',
      ...changes,
    };
    return {page: createRewardsPage(deps), deps};
  }

  it('sends the trimmed code, shows the reward and refreshes the membership', async () => {
    const {page, deps} = makePage();
    await page.load();
    page.state.code = '  FRIEND1 ';
    await page.apply();
    expect(deps.applyCode).toHaveBeenCalledWith('FRIEND1');
    expect(deps.refreshMembership).toHaveBeenCalledTimes(1);
    expect(deps.loadStats).toHaveBeenCalledTimes(2);
    expect(page.state).toMatchObject({
      code: '',
      status: '',
      busy: false,
      failed: false,
      rewardDialog: {days: 3, held: false},
    });
  });

  it.each([
    ['a pending reward', {pending: true}, 'invitation.pending', 0],
    ['an apply without days', {pending: false, refereeRewardDays: 0}, 'invitation.applied', 1],
  ])('shows %s as status', async (_, data, status, refreshes) => {
    const {page, deps} = makePage({applyCode: async () => data});
    await page.load();
    page.state.code = 'X';
    await page.apply();
    expect(page.state).toMatchObject({status, rewardDialog: null});
    expect(deps.refreshMembership).toHaveBeenCalledTimes(refreshes);
  });

  it('retries a failed membership refresh on the next load, never the apply', async () => {
    const refreshMembership =
        vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue({});
    const {page, deps} = makePage({refreshMembership});
    await page.load();
    page.state.code = 'X';
    await page.apply();
    expect(page.state.failed).toBe(true);
    await page.load();
    expect(refreshMembership).toHaveBeenCalledTimes(2);
    expect(deps.applyCode).toHaveBeenCalledTimes(1);
    expect(page.state.failed).toBe(false);
    await page.load();
    expect(refreshMembership).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['a code of its own', {code: 'REFERRAL_SELF'}, 'invitation.errors.REFERRAL_SELF'],
    ['a code without a message', {code: 'RATE_LIMIT_EXCEEDED', status: 429}, 'invitation.failed'],
    ['no code', new Error('offline'), 'invitation.failed'],
  ])('shows a refusal with %s', async (_, failure, status) => {
    const {page} = makePage({applyCode: async () => Promise.reject(failure)});
    await page.load();
    page.state.code = 'X';
    await page.apply();
    expect(page.state).toMatchObject({status, code: 'X', busy: false});
    expect(page.state.summary).not.toBeNull();
  });

  it('sends nothing for blanks, without the form or while a load runs', async () => {
    const slow = deferred();
    const {page, deps} = makePage();
    await page.load();
    page.state.code = '   ';
    await page.apply();

    deps.loadStats.mockReturnValueOnce(slow.promise);
    const loading = page.load();
    page.state.code = 'X';
    await page.apply();
    await page.load();
    slow.resolve(withConfig({enabled: false}));
    await loading;
    await page.apply();
    expect(deps.applyCode).not.toHaveBeenCalled();
    expect(deps.loadStats).toHaveBeenCalledTimes(2);
  });

  it('copies the encoded link or the code, and says when the clipboard refuses', async () => {
    const {page, deps} = makePage({loadStats: async () => stats({referralCode: 'AB/1'})});
    await page.load();
    await page.copy('link');
    await page.copy('code');
    expect(deps.writeClipboard.mock.calls).toEqual([['https://site.example/i/AB%2F1'], ['AB/1']]);
    expect(page.state.status).toBe('invitation.copied');
    deps.writeClipboard.mockRejectedValueOnce(new Error('denied'));
    await page.copy('code');
    expect(page.state.status).toBe('invitation.failed');
  });

  it('says when the redeem page cannot be opened', async () => {
    const {page} = makePage({openRedeem: async () => Promise.reject(new Error('no link'))});
    await page.redeem();
    expect(page.state).toMatchObject({status: 'errors.generateLoginLinkFailed', redeemBusy: false});
  });
});

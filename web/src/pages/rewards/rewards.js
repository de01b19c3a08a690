// The Rewards page: the invitation summary and its checks, the friends list pager, the
// apply form, copying and the signed-in redeem page.

import {reactive} from 'vue';

import {isObject} from '../../api/errors.js';

export const INVITE_PREVIEW_COUNT = 5;
export const REDEEM_PATH = '/dashboard/rewards?tab=redeem';
export const INVITE_FILTERS = ['all', 'rewarded', 'pending', 'other'];

/** A whole number from 0 to 2^53 - 1. */
export const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

const isPresent = (value) => value !== undefined && value !== null;

/** The stats data with `supportsTimeRewards` added; throws when its shape is not one we read. */
export function validateReferralSummary(data) {
  const config = data?.rewardConfig;
  const stats = data?.stats;
  if (!isObject(config) || !isObject(stats) || !isCount(config.referrerRewardDays) ||
      !isCount(config.refereeRewardDays) || !isCount(stats.totalRewardDays) ||
      (isPresent(data.referralCode) && typeof data.referralCode !== 'string')) {
    throw new Error('Invalid referral summary');
  }
  if ((isPresent(config.maxRewardDays) && !isCount(config.maxRewardDays)) ||
      (isPresent(config.signupWindowDays) && !isCount(config.signupWindowDays))) {
    throw new Error('Invalid reward settings');
  }
  if (isPresent(config.enabled) && typeof config.enabled !== 'boolean') {
    throw new Error('Invalid reward switch');
  }
  const {balance} = data;
  if (isPresent(balance) &&
      (!isObject(balance) || !isCount(balance.availableSeconds) ||
       !isCount(balance.claimableDays))) {
    throw new Error('Invalid reward balance');
  }
  const supportsTimeRewards = typeof config.enabled === 'boolean' &&
      isCount(config.maxRewardDays) && isCount(config.signupWindowDays) && isPresent(balance);
  return {...data, supportsTimeRewards};
}

export function canApplyInviteCode(summary) {
  return summary?.supportsTimeRewards === true && summary.rewardConfig.enabled === true &&
      summary.canEnterCode !== false;
}

/**
 * The summary and, when asked for, the membership refresh, side by side. The refresh stays
 * needed exactly when it failed or answered nothing, so the next load tries it again.
 */
export async function loadReferralState(loadSummary, refreshMembership, needsRefresh) {
  const [summaryResult, refreshResult] = await Promise.allSettled([
    Promise.resolve().then(loadSummary).then(validateReferralSummary),
    needsRefresh ? Promise.resolve().then(refreshMembership) : Promise.resolve(null),
  ]);
  const summary = summaryResult.status === 'fulfilled' ? summaryResult.value : null;
  const refreshFailed =
      needsRefresh && (refreshResult.status === 'rejected' || !isPresent(refreshResult.value));
  return {
    summary,
    needsMembershipRefresh: refreshFailed,
    failed: summary === null || refreshFailed
  };
}

/** {key, params, tone} of an invite's status. */
export function inviteStatusBadge(item) {
  switch (item?.status) {
    case 'rewarded':
      if (item.capReached === true || !(item.rewardDays > 0)) {
        return {key: 'invitation.list.capReached', params: {}, tone: 'muted'};
      }
      return {
        key: 'invitation.list.statusRewarded',
        params: {days: item.rewardDays},
        tone: item.held === true ? 'held' : 'success',
      };
    case 'pending':
      return {key: 'invitation.list.filterPending', params: {}, tone: 'info'};
    case 'revoked':
      return {key: 'invitation.list.statusRevoked', params: {}, tone: 'muted'};
    default:
      return {key: 'invitation.list.statusExpired', params: {}, tone: 'muted'};
  }
}

/** The reward dialog after an apply that granted days, or null. */
export function rewardDialogOf(data) {
  if (!data || data.pending === true || !(data.refereeRewardDays > 0)) return null;
  return {
    days: data.refereeRewardDays,
    endDate: data.refereeEndDate || null,
    held: data.refereeHeld === true,
  };
}

/**
 * The all-friends list, a page at a time. A reload raises the generation, and an answer of an
 * older generation touches nothing, so rows of two filters never mix.
 */
export function createInvitePager(loadPage) {
  const state = reactive({
    filter: 'all',
    items: [],
    hasMore: true,
    loading: false,
    failed: false,
    summary: null,
  });
  let generation = 0;

  async function loadMore() {
    if (!state.hasMore || state.loading) return;
    const mine = generation;
    const request = {status: state.filter, offset: state.items.length, limit: 20};
    state.loading = true;
    try {
      const page = await loadPage(request);
      if (mine !== generation) return;
      state.items.push(...(Array.isArray(page?.items) ? page.items : []));
      state.hasMore = page?.hasMore === true;
      if (isObject(page?.summary)) state.summary = page.summary;
      state.failed = false;
    } catch {
      if (mine === generation) state.failed = true;
    } finally {
      if (mine === generation) state.loading = false;
    }
  }

  function reload(filter = state.filter) {
    generation += 1;
    state.filter = filter;
    state.items = [];
    state.hasMore = true;
    state.loading = false;
    state.failed = false;
    return loadMore();
  }

  return {state, loadMore, reload};
}

/** The count of each filter chip, or null when no counts are known. */
export function filterCounts(pagerSummary, summary) {
  const counts = pagerSummary ?? summary?.invitesSummary ?? null;
  if (!isObject(counts)) return null;
  const total = Number(counts.total) || 0;
  const rewarded = Number(counts.rewarded) || 0;
  const pending = Number(counts.pending) || 0;
  return {all: total, rewarded, pending, other: Math.max(0, total - rewarded - pending)};
}

/** What the summary card shows beside the texts: the figures, the bar and the notices. */
export function summaryCard(summary) {
  const config = summary.rewardConfig;
  const timeRewards = summary.supportsTimeRewards === true;
  const enabled = timeRewards && config.enabled === true;
  const invites = Array.isArray(summary.invites) ? summary.invites : [];
  const preview = invites.slice(0, INVITE_PREVIEW_COUNT);
  const counts = isObject(summary.invitesSummary) ? summary.invitesSummary : null;
  const invited = counts?.total ?? invites.length;
  const showFigures = enabled && config.maxRewardDays > 0;
  const earned = summary.stats.totalRewardDays;
  return {
    rewardsLine: !timeRewards ? null :
        enabled               ? 'rewards' :
                                'disabled',
    legacy: !timeRewards,
    invited,
    rewarded: counts?.rewarded ?? preview.filter((item) => item?.status === 'rewarded').length,
    earned,
    cap: config.maxRewardDays,
    showFigures,
    barPercent: showFigures ? Math.min(100, (earned / config.maxRewardDays) * 100) : 0,
    capReached: showFigures && summary.capReached === true,
    heldDays: showFigures && summary.balance?.claimableDays > 0 ? summary.balance.claimableDays : 0,
    preview,
    showViewAll: invited > preview.length,
  };
}

/** The invitation link: the website root, "/i/" and the encoded code. */
export function invitationLink(websiteRoot, code) {
  return `${websiteRoot}/i/${encodeURIComponent(code)}`;
}

/**
 * The page's state and actions. `deps`: loadStats(), applyCode(code) (the reply data of each,
 * or a failure with the service's `code`), refreshMembership(), writeClipboard(text),
 * openRedeem(), hasMessage(key) and websiteRoot.
 */
export function createRewardsPage(deps) {
  const state = reactive({
    summary: null,
    code: '',
    busy: false,
    status: '',
    failed: false,
    redeemBusy: false,
    rewardDialog: null,
    friendsOpen: false,
  });
  let needsMembershipRefresh = false;

  async function runLoad() {
    const result =
        await loadReferralState(deps.loadStats, deps.refreshMembership, needsMembershipRefresh);
    state.summary = result.summary;
    needsMembershipRefresh = result.needsMembershipRefresh;
    state.failed = result.failed;
  }

  async function load() {
    if (state.busy) return;
    state.busy = true;
    try {
      await runLoad();
    } finally {
      state.busy = false;
    }
  }

  const canSubmitCode = () =>
      !state.busy && canApplyInviteCode(state.summary) && state.code.trim() !== '';

  async function apply() {
    if (!canSubmitCode()) return;
    state.busy = true;
    state.status = '';
    try {
      let data;
      try {
        data = await deps.applyCode(state.code.trim());
      } catch (error) {
        const key = `invitation.errors.${error?.code}`;
        state.status = error?.code && deps.hasMessage(key) ? key : 'invitation.failed';
        return;
      }
      state.rewardDialog = rewardDialogOf(data);
      if (state.rewardDialog)
        state.status = '';
      else
        state.status = data?.pending === true ? 'invitation.pending' : 'invitation.applied';
      state.code = '';
      state.summary = null;
      if (data?.pending !== true) needsMembershipRefresh = true;
      await runLoad();
    } finally {
      state.busy = false;
    }
  }

  async function copy(kind) {
    const code = state.summary?.referralCode;
    if (!code) return;
    const text = kind === 'link' ? invitationLink(deps.websiteRoot, code) : code;
    try {
      await deps.writeClipboard(text);
      state.status = 'invitation.copied';
    } catch {
      state.status = 'invitation.failed';
    }
  }

  async function redeem() {
    if (state.redeemBusy) return;
    state.redeemBusy = true;
    try {
      await deps.openRedeem();
    } catch {
      state.status = 'errors.generateLoginLinkFailed';
    } finally {
      state.redeemBusy = false;
    }
  }

  return {
    state,
    load,
    apply,
    canSubmitCode,
    copy,
    redeem,
    get needsMembershipRefresh() { return needsMembershipRefresh; },
  };
}

/** A date in the user's locale with the year, the short month name and the day; "" for none. */
export function formatInviteDate(text, locale) {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, {year: 'numeric', month: 'short', day: 'numeric'})
      .format(date);
}

// The built-in country table, country names in the interface's language, flags, and the
// grouping and search of the region picker.

import {collatorFor, formattingLocale} from '../i18n/formatting.js';

// [code, Chinese short name, English short name]; the first 12 rows are the popular group.
const ROWS = [
  ['CN', '中国大陆', 'China'],
  ['HK', '香港', 'Hong Kong'],
  ['TW', '台湾', 'Taiwan'],
  ['US', '美国', 'United States'],
  ['JP', '日本', 'Japan'],
  ['SG', '新加坡', 'Singapore'],
  ['KR', '韩国', 'South Korea'],
  ['GB', '英国', 'United Kingdom'],
  ['DE', '德国', 'Germany'],
  ['FR', '法国', 'France'],
  ['CA', '加拿大', 'Canada'],
  ['AU', '澳大利亚', 'Australia'],
  ['MY', '马来西亚', 'Malaysia'],
  ['TH', '泰国', 'Thailand'],
  ['VN', '越南', 'Vietnam'],
  ['PH', '菲律宾', 'Philippines'],
  ['ID', '印度尼西亚', 'Indonesia'],
  ['IN', '印度', 'India'],
  ['PK', '巴基斯坦', 'Pakistan'],
  ['BD', '孟加拉国', 'Bangladesh'],
  ['MM', '缅甸', 'Myanmar'],
  ['KH', '柬埔寨', 'Cambodia'],
  ['LA', '老挝', 'Laos'],
  ['NP', '尼泊尔', 'Nepal'],
  ['LK', '斯里兰卡', 'Sri Lanka'],
  ['MN', '蒙古', 'Mongolia'],
  ['KZ', '哈萨克斯坦', 'Kazakhstan'],
  ['UZ', '乌兹别克斯坦', 'Uzbekistan'],
  ['MO', '中国澳门', 'Macau'],
  ['BN', '文莱', 'Brunei'],
  ['AE', '阿联酋', 'United Arab Emirates'],
  ['SA', '沙特阿拉伯', 'Saudi Arabia'],
  ['IL', '以色列', 'Israel'],
  ['TR', '土耳其', 'Turkey'],
  ['IR', '伊朗', 'Iran'],
  ['IQ', '伊拉克', 'Iraq'],
  ['QA', '卡塔尔', 'Qatar'],
  ['KW', '科威特', 'Kuwait'],
  ['BH', '巴林', 'Bahrain'],
  ['OM', '阿曼', 'Oman'],
  ['JO', '约旦', 'Jordan'],
  ['LB', '黎巴嫩', 'Lebanon'],
  ['NL', '荷兰', 'Netherlands'],
  ['IT', '意大利', 'Italy'],
  ['ES', '西班牙', 'Spain'],
  ['PT', '葡萄牙', 'Portugal'],
  ['CH', '瑞士', 'Switzerland'],
  ['AT', '奥地利', 'Austria'],
  ['BE', '比利时', 'Belgium'],
  ['SE', '瑞典', 'Sweden'],
  ['NO', '挪威', 'Norway'],
  ['DK', '丹麦', 'Denmark'],
  ['FI', '芬兰', 'Finland'],
  ['IE', '爱尔兰', 'Ireland'],
  ['PL', '波兰', 'Poland'],
  ['CZ', '捷克', 'Czech Republic'],
  ['HU', '匈牙利', 'Hungary'],
  ['RO', '罗马尼亚', 'Romania'],
  ['BG', '保加利亚', 'Bulgaria'],
  ['GR', '希腊', 'Greece'],
  ['UA', '乌克兰', 'Ukraine'],
  ['RU', '俄罗斯', 'Russia'],
  ['BY', '白俄罗斯', 'Belarus'],
  ['SK', '斯洛伐克', 'Slovakia'],
  ['SI', '斯洛文尼亚', 'Slovenia'],
  ['HR', '克罗地亚', 'Croatia'],
  ['RS', '塞尔维亚', 'Serbia'],
  ['LT', '立陶宛', 'Lithuania'],
  ['LV', '拉脱维亚', 'Latvia'],
  ['EE', '爱沙尼亚', 'Estonia'],
  ['LU', '卢森堡', 'Luxembourg'],
  ['IS', '冰岛', 'Iceland'],
  ['MT', '马耳他', 'Malta'],
  ['CY', '塞浦路斯', 'Cyprus'],
  ['MD', '摩尔多瓦', 'Moldova'],
  ['AL', '阿尔巴尼亚', 'Albania'],
  ['MK', '北马其顿', 'North Macedonia'],
  ['BA', '波黑', 'Bosnia and Herzegovina'],
  ['ME', '黑山', 'Montenegro'],
  ['MX', '墨西哥', 'Mexico'],
  ['BR', '巴西', 'Brazil'],
  ['AR', '阿根廷', 'Argentina'],
  ['CL', '智利', 'Chile'],
  ['CO', '哥伦比亚', 'Colombia'],
  ['PE', '秘鲁', 'Peru'],
  ['VE', '委内瑞拉', 'Venezuela'],
  ['EC', '厄瓜多尔', 'Ecuador'],
  ['UY', '乌拉圭', 'Uruguay'],
  ['PY', '巴拉圭', 'Paraguay'],
  ['BO', '玻利维亚', 'Bolivia'],
  ['PA', '巴拿马', 'Panama'],
  ['CR', '哥斯达黎加', 'Costa Rica'],
  ['CU', '古巴', 'Cuba'],
  ['DO', '多米尼加', 'Dominican Republic'],
  ['PR', '波多黎各', 'Puerto Rico'],
  ['JM', '牙买加', 'Jamaica'],
  ['GT', '危地马拉', 'Guatemala'],
  ['HN', '洪都拉斯', 'Honduras'],
  ['SV', '萨尔瓦多', 'El Salvador'],
  ['NI', '尼加拉瓜', 'Nicaragua'],
  ['ZA', '南非', 'South Africa'],
  ['EG', '埃及', 'Egypt'],
  ['NG', '尼日利亚', 'Nigeria'],
  ['KE', '肯尼亚', 'Kenya'],
  ['MA', '摩洛哥', 'Morocco'],
  ['GH', '加纳', 'Ghana'],
  ['TN', '突尼斯', 'Tunisia'],
  ['DZ', '阿尔及利亚', 'Algeria'],
  ['ET', '埃塞俄比亚', 'Ethiopia'],
  ['TZ', '坦桑尼亚', 'Tanzania'],
  ['UG', '乌干达', 'Uganda'],
  ['CI', '科特迪瓦', 'Ivory Coast'],
  ['CM', '喀麦隆', 'Cameroon'],
  ['SN', '塞内加尔', 'Senegal'],
  ['ZW', '津巴布韦', 'Zimbabwe'],
  ['NZ', '新西兰', 'New Zealand'],
  ['FJ', '斐济', 'Fiji'],
  ['PG', '巴布亚新几内亚', 'Papua New Guinea'],
  ['GU', '关岛', 'Guam'],
];

export const COUNTRY_TABLE = Object.freeze(
    ROWS.map(([code, name, nameEn]) => Object.freeze({code, name, nameEn})));

export const POPULAR_COUNTRIES = Object.freeze(COUNTRY_TABLE.slice(0, 12));

const BY_CODE = new Map(COUNTRY_TABLE.map((row) => [row.code, row]));

const ROMANIZATION = new Map(Object.entries({
  中: 'z', 香: 'x', 台: 't', 日: 'r', 韩: 'h', 新: 'x', 美: 'm', 英: 'y', 德: 'd', 法: 'f',
  加: 'j', 澳: 'a', 马: 'm', 泰: 't', 越: 'y', 菲: 'f', 印: 'y', 俄: 'e', 巴: 'b', 荷: 'h',
  意: 'y', 西: 'x', 瑞: 'r', 挪: 'n', 丹: 'd', 芬: 'f', 波: 'b', 捷: 'j', 匈: 'x', 希: 'x',
  乌: 'w', 土: 't', 阿: 'a', 沙: 's', 以: 'y', 伊: 'y', 卡: 'k', 科: 'k', 约: 'y', 墨: 'm',
  智: 'z', 哥: 'g', 秘: 'm', 委: 'w', 古: 'g', 南: 'n', 埃: 'a', 尼: 'n', 肯: 'k', 摩: 'm',
}));

const DEFAULT_NAME_LOCALE = 'zh-CN';

/** The table row of `code`, whatever its case; undefined for an empty or unknown code. */
export function findCountry(code) {
  if (!code) return undefined;
  return BY_CODE.get(String(code).toUpperCase());
}

// One region-name formatter per locale; null where the page cannot make one.
const formatters = new Map();

function regionNames(locale) {
  if (!formatters.has(locale)) {
    let formatter = null;
    try {
      formatter = new Intl.DisplayNames([formattingLocale(locale)], {type: 'region'});
    } catch {
      formatter = null;
    }
    formatters.set(locale, formatter);
  }
  return formatters.get(locale);
}

function tableName(code) {
  const row = findCountry(code);
  return row?.name || row?.nameEn || code;
}

/** The name of a region in `locale`. */
export function countryDisplayName(code, locale = DEFAULT_NAME_LOCALE) {
  if (!code) return '';
  const formatter = regionNames(locale);
  if (!formatter) return tableName(code);
  try {
    return formatter.of(String(code).toUpperCase()) || code;
  } catch {
    return tableName(code);
  }
}

/** Replaces each listed Chinese character by the first letter of its usual romanisation. */
export function romanizeCountryName(name) {
  return Array.from(String(name ?? ''), (char) => ROMANIZATION.get(char) ?? char).join('');
}

/** The picker's list without a query: detected, chosen ("recent"), popular, then the rest. */
export function groupCountries(detectedCode, chosenCode, locale) {
  const listed = new Set();
  const list = [];
  const add = (row, flag) => {
    listed.add(row.code);
    list.push({...row, [flag]: true});
  };

  const detected = findCountry(detectedCode);
  if (detected) add(detected, 'isDetected');
  const chosen = chosenCode ? findCountry(chosenCode) : undefined;
  if (chosen && chosenCode !== detectedCode && !listed.has(chosen.code)) add(chosen, 'isRecent');
  for (const row of POPULAR_COUNTRIES) {
    if (!listed.has(row.code)) add(row, 'isPopular');
  }

  const order = collatorFor(locale);
  const others = COUNTRY_TABLE.filter((row) => !listed.has(row.code))
                     .map((row) => ({row, label: countryDisplayName(row.code, locale)}))
                     .sort((a, b) => order.compare(a.label, b.label))
                     .map(({row}) => ({...row}));
  return [...list, ...others];
}

/** The picker's list for a query: matching rows, exact matches first, then prefixes. */
export function searchCountries(query, detectedCode, chosenCode, locale) {
  if (typeof query !== 'string' || query.trim() === '') {
    return groupCountries(detectedCode, chosenCode, locale);
  }
  const q = query.trim().toLowerCase();
  const order = collatorFor(locale);

  const matches = [];
  for (const row of COUNTRY_TABLE) {
    const display = countryDisplayName(row.code, locale).toLowerCase();
    const candidates =
        [display, row.name, row.nameEn, row.code, romanizeCountryName(row.name)].map(
            (text) => String(text).toLowerCase());
    if (!candidates.some((text) => text.includes(q))) continue;
    const keys = [display, row.nameEn.toLowerCase(), row.code.toLowerCase()];
    const rank = keys.includes(q) ? 0 : keys.some((key) => key.startsWith(q)) ? 1 : 2;
    matches.push({row, rank, display});
  }
  matches.sort((a, b) => a.rank - b.rank || order.compare(a.display, b.display));
  return matches.map(({row}) => ({...row}));
}

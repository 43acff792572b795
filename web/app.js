import { rememberCorrection, startRules } from "./rules.js";

// The companion's window: polls the companion's own API while the tab is visible, and never
// while it is hidden. Every text that comes from the companion is set as text, never as markup.

const pollMs = 1500;

// The page's texts in the user's language, from the companion's catalogs: the English text is
// the key, as in the program itself.
let texts = {};
let language = "en";

function t(english) {
  const said = texts[english];
  return typeof said === "string" ? said : english;
}

// "{}" in `form` replaced by the values in order.
function fill(form, ...values) {
  let i = 0;
  return form.replace(/\{\}/g, () => String(values[i++]));
}

// The form for n: the catalog's forms by Russian's rule, English's own otherwise.
function tn(one, many, n) {
  const forms = texts[one];
  if (Array.isArray(forms) && language === "ru") {
    const m10 = n % 10, m100 = n % 100;
    const form = m10 === 1 && m100 !== 11 ? 0 : m10 >= 2 && m10 <= 4 && (m100 < 10 || m100 >= 20) ? 1 : 2;
    return fill(forms[form] || (n === 1 ? one : many), n);
  }
  return fill(n === 1 ? one : many, n);
}

function translateStatic(root) {
  for (const node of root.querySelectorAll("[data-t]")) {
    node.dataset.t = node.dataset.t || node.textContent.replace(/\s+/g, " ").trim();
    node.textContent = t(node.dataset.t);
  }
  for (const node of root.querySelectorAll("[data-t-label]")) node.setAttribute("aria-label", t(node.dataset.tLabel));
  for (const node of root.querySelectorAll("[data-t-placeholder]")) node.placeholder = t(node.dataset.tPlaceholder);
}

async function loadTexts() {
  try {
    const response = await fetch("/app/api/texts", { credentials: "same-origin", cache: "no-store" });
    if (response.ok) {
      const body = await response.json();
      texts = body.texts || {};
      language = body.language || "en";
    }
  } catch {
    texts = {};
  }
  document.documentElement.lang = language;
  translateStatic(document);
  translateStatic(document.getElementById("correct-form").content);
  translateStatic(document.getElementById("rule-form").content);
}
let historyVersion = -1;
let playsShown = 100;  // the newest plays asked for: "Show more" adds a hundred
let playsBusy = false;
let editing = null;  // the key of the play whose correction form is open: it is not redrawn meanwhile
let lastStatus = null;
let settingsRevision = -1;
// The rows shown, by play: only a row whose play changed is drawn again, so focus, an open
// correction form and the scroll position stay where they are.
const rows = new Map();  // key -> { row, signature }
// Removals waiting their ten seconds of "Undo", by play and target.
const removals = new Map();  // key + "\u0000" + target -> { timer, play }
// What went wrong with an action, shown in its play's row.
const rowMessages = new Map();  // key -> text
const undoSeconds = 10;

// Marks a text for the catalogs where it is defined; t() says it where it is shown.
const N_ = (english) => english;

const fateNames = {
  waiting: N_("Waiting"),
  sent: N_("Sent"),
  ignored: N_("Ignored"),
  refused: N_("Refused"),
  not_counted: N_("Not counted"),
  removed: N_("Removed"),
  too_old: N_("Too old for Last.fm"),
  blocked: N_("Blocked"),
};

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key.startsWith("data-") || key.startsWith("aria-") || key === "role") node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

// Dates and times as the page's language writes them (the browser's own locale for English).
function locale() {
  return language === "ru" ? "ru-RU" : undefined;
}

function when(seconds) {
  if (seconds === null || seconds === undefined) return "";
  return new Date(seconds * 1000).toLocaleString(locale(), { dateStyle: "medium", timeStyle: "short" });
}

// "in 40 seconds", "in 3 minutes", "now": how long until a moment, in the page's language.
function fromNow(seconds) {
  const left = Math.max(0, Math.round(seconds - Date.now() / 1000));
  const say = new Intl.RelativeTimeFormat(language === "ru" ? "ru" : "en", { numeric: "auto" });
  if (left < 60) return say.format(left, "second");
  if (left < 3600) return say.format(Math.round(left / 60), "minute");
  return say.format(Math.round(left / 3600), "hour");
}

async function api(path, options = {}) {
  const response = await fetch(path, { credentials: "same-origin", cache: "no-store", ...options });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 403 && !options.method) {
    // The session is gone (the companion was restarted): the page says how to open it again.
    // Once only: should the reloaded page be refused too (a cookie planted by another page on
    // this computer), it says so in place instead of reloading without end.
    if (sessionStorage.getItem("wrenlet-reloaded") === "1") {
      closePage(body && typeof body.error === "string" ? body.error : "");
    } else {
      sessionStorage.setItem("wrenlet-reloaded", "1");
      window.location.reload();
    }
  } else if (response.ok) {
    sessionStorage.removeItem("wrenlet-reloaded");
  }
  return { ok: response.ok, status: response.status, body };
}

// Cards are said again every second (the countdown): only a text that changed is written.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function setCard(id, state, tone, detail, counts) {
  const card = document.getElementById(id);
  const stateNode = card.querySelector('[data-field="state"]');
  setText(stateNode, state.charAt(0).toUpperCase() + state.slice(1));
  if (stateNode.className !== "state " + tone) stateNode.className = "state " + tone;
  setText(card.querySelector('[data-field="detail"]'), detail);
  setText(card.querySelector('[data-field="counts"]'), counts);
}

function targetDetail(target) {
  const parts = [];
  if (target.held && target.link === "connected") parts.push(fill(t("Sending paused: {}"), target.held));
  if (target.next_try) parts.push(fill(t("Next try {}"), fromNow(target.next_try)));
  if (target.paused_until) parts.push(fill(t("Daily limit reached; sending again at {}"), when(target.paused_until)));
  if (target.last_error && target.link !== "connected") parts.push(fill(t("Last error: {}"), target.last_error));
  return parts.join(" · ");
}

function counts(target) {
  return fill(t("{} waiting · {} refused"), target.waiting, target.refused);
}

function tone(link) {
  if (link === "connected") return "ok";
  if (link === "not_connected") return "warn";
  return "bad";
}

function showStatus(status) {
  // A sign-in or a token taken up elsewhere (the tray, the extension, Last.fm's page) shows in
  // the settings too.
  if (lastStatus && (lastStatus.lastfm.line !== status.lastfm.line || lastStatus.lastfm.enabled !== status.lastfm.enabled ||
                     lastStatus.listenbrainz.line !== status.listenbrainz.line)) {
    refreshSettings();
  }
  lastStatus = status;
  showCards(status);
}

function showCards(status) {
  const ext = status.extension;
  setCard("card-extension", ext.connected ? t("Connected") : t("Not detected"), ext.connected ? "ok" : "warn",
          [ext.since ? fill(ext.connected ? t("Since {}") : t("Gone since {}"), when(ext.since)) : "",
           ext.last_seen ? fill(t("Last heard from {}"), when(ext.last_seen)) : t("Not heard from since the start")]
            .filter(Boolean).join(" · "), "");
  const lastfm = status.lastfm;
  if (lastfm.enabled) {
    setCard("card-lastfm", lastfm.line.replace(/^Last\.fm: /, "").replace(/ ·.*$/, ""), tone(lastfm.link),
            targetDetail(lastfm), counts(lastfm));
  } else {
    setCard("card-lastfm", t("Off"), "warn", t("Scrobbling to Last.fm is switched off in the settings."), counts(lastfm));
  }
  const lb = status.listenbrainz;
  if (lb.enabled) {
    setCard("card-listenbrainz", lb.line.replace(/^ListenBrainz: /, "").replace(/ ·.*$/, ""), tone(lb.link),
            targetDetail(lb), counts(lb));
  } else {
    setCard("card-listenbrainz", t("Not set up"), "warn", t("No ListenBrainz token is set."), "");
  }
}

function playKey(play) {
  return `${play.artist}\u0000${play.track}\u0000${play.timestamp}`;
}

function actionBody(action, target, play, correction) {
  const body = { action, target, artist: play.artist, track: play.track, timestamp: play.timestamp };
  if (correction) body.correction = correction;
  return JSON.stringify(body);
}

// `key`: the row the action came from (its names may differ from the target's copy).
async function act(action, target, play, correction, key = playKey(play)) {
  let answer;
  try {
    answer = await api("/app/api/plays/action", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: actionBody(action, target, play, correction),
    });
  } catch {
    answer = { ok: false, status: 0, body: { error: t("Wrenlet Popup is not answering. Is it still running?") } };
  }
  if (!answer.ok) {
    rowMessages.set(key, (answer.body && answer.body.error) || fill(t("The companion answered {}."), answer.status));
  } else {
    rowMessages.delete(key);
    if (editing === key) editing = null;
  }
  // Drawn again (the form closes, the message shows), or gone if the play changed its names.
  const entry = rows.get(key);
  if (entry) entry.signature = null;
  historyVersion = -1;
  await refreshPlays();
  return answer.ok;
}

function removalKey(key, target) {
  return key + "\u0000" + target;
}

// "Remove" waits ten seconds with an "Undo" before the play leaves the queue.
function startRemoval(key, target, play) {
  const id = removalKey(key, target);
  if (removals.has(id)) return;
  const timer = setTimeout(() => {
    removals.delete(id);
    act("remove", target, play, null, key);
  }, undoSeconds * 1000);
  removals.set(id, { timer, play, target, until: Date.now() / 1000 + undoSeconds });
  redrawRow(key, "undo:" + target);
}

function undoRemoval(key, target) {
  const id = removalKey(key, target);
  const removal = removals.get(id);
  if (!removal) return;
  clearTimeout(removal.timer);
  removals.delete(id);
  redrawRow(key, "remove:" + target);
}

// A tab closed during the ten seconds still removes what the user asked to remove.
window.addEventListener("pagehide", () => {
  for (const removal of removals.values()) {
    clearTimeout(removal.timer);
    fetch("/app/api/plays/action", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      keepalive: true,
      body: actionBody("remove", removal.target, removal.play),
    });
  }
  removals.clear();
});

function openCorrection(cell, target, play, fate, key) {
  editing = key;
  const form = document.getElementById("correct-form").content.firstElementChild.cloneNode(true);
  form.artist.value = play.artist;
  form.track.value = play.track;
  form.album.value = play.album || "";
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const correction = { artist: form.artist.value, track: form.track.value, album: form.album.value };
    const always = form.always.checked;
    if (await act(fate === "refused" ? "send_again" : "correct", target, play, correction, key) && always) {
      await rememberCorrection(play, correction);
    }
  });
  form.querySelector(".cancel").addEventListener("click", () => {
    editing = null;
    redrawRow(key, "correct:" + target);
  });
  cell.append(form);
  form.artist.focus();
}

function fateLine(target, fate, shown, cell, key) {
  // A copy the user corrected for this target alone goes by its own names.
  const play = fate.artist ? { ...shown, artist: fate.artist, track: fate.track, album: fate.album } : shown;
  const line = el("span", { class: "fate fate-" + fate.fate });
  line.append(el("span", { class: "target" }, target + ": "), el("span", { class: "name" }, t(fateNames[fate.fate] || fate.fate)));
  const detail = [];
  if (fate.artist) detail.push(fill(t("as {}"), fate.artist + " — " + fate.track));
  if (fate.fate === "sent" && fate.at) detail.push(when(fate.at));
  if (fate.fate === "waiting" && fate.tries > 0) detail.push(tn("{} try", "{} tries", fate.tries));
  if (fate.reason) detail.push(fate.reason);
  if (detail.length) line.append(el("span", { class: "reason" }, " — " + detail.join(", ")));
  // The next try counts down in place (see tick), without drawing the row again.
  if (fate.fate === "waiting") line.append(el("span", { class: "reason countdown", "data-next-try": target }));
  const actions = el("span", { class: "actions" });
  const removal = removals.get(removalKey(key, target));
  const button = (focus, label, onclick) => el("button", { type: "button", "data-focus": focus + ":" + target, onclick }, label);
  if (removal) {
    line.append(el("span", { class: "reason", "data-until": String(removal.until), "data-form": N_("removed {}") }));
    actions.append(button("undo", t("Undo"), () => undoRemoval(key, target)));
  } else {
    if (fate.fate === "refused") actions.append(button("send", t("Send again"), () => act("send_again", target, play, null, key)));
    if (fate.fate === "waiting") actions.append(button("remove", t("Remove"), () => startRemoval(key, target, play)));
    if (fate.fate === "waiting" || fate.fate === "refused") {
      actions.append(button("correct", t("Correct"), () => openCorrection(cell, target, play, fate.fate, key)));
    }
  }
  // Each button names the play it acts on, for a screen reader among many alike.
  const which = play.artist + " — " + play.track + " (" + target + ")";
  for (const button of actions.children) button.setAttribute("aria-label", button.textContent + ": " + which);
  if (actions.childElementCount) line.append(actions);
  return line;
}

// Covers come from the companion, which fetched them once: the cover's host never hears of the
// browser. A play without one, or one that cannot be had, shows a plain square.
function coverCell(play) {
  const cell = el("td", { class: "cover" });
  const placeholder = () => el("span", { class: "no-cover", "aria-hidden": "true" });
  if (typeof play.cover === "string" && play.cover.startsWith("/app/covers/")) {
    const img = el("img", { alt: "", loading: "lazy", decoding: "async" });
    img.addEventListener("error", () => img.replaceWith(placeholder()), { once: true });
    img.src = play.cover;
    cell.append(img);
  } else {
    cell.append(placeholder());
  }
  return cell;
}

// A long name wraps in its cell and stays whole in its title.
function nameCell(text) {
  return el("td", { class: "name-cell", title: text }, text);
}

function buildRow(play) {
  const key = playKey(play);
  const fateCell = el("td");
  const targets = Object.keys(play.fates).sort();
  if (targets.length === 0) fateCell.append(el("span", { class: "fate fate-playing" }, el("span", { class: "name" }, t("Playing"))));
  for (const target of targets) fateCell.append(fateLine(target, play.fates[target], play, fateCell, key));
  // Changed by the user's edit rules: the player's own names stay in view.
  if (play.edit) {
    fateCell.append(el("p", { class: "edited" }, fill(t("edited by {}; the player said {}"), play.edit.by,
                                                     play.edit.artist + " — " + play.edit.track)));
  }
  if (rowMessages.has(key)) fateCell.append(el("p", { class: "row-message", role: "alert" }, rowMessages.get(key)));
  const row = el("tr", { "data-key": key }, coverCell(play), el("td", { class: "when" }, when(play.timestamp)),
                 nameCell(play.artist), nameCell(play.track), nameCell(play.album || ""), fateCell);
  row.play = play;
  return row;
}

// What a row shows: drawn again only when this changes.
function rowSignature(play) {
  const key = playKey(play);
  const pending = Object.keys(play.fates).filter((target) => removals.has(removalKey(key, target)));
  return JSON.stringify([play, pending, rowMessages.get(key) || ""]);
}

// Draws one row again, with the focus on `focus` (a button's data-focus) when it was inside.
function redrawRow(key, focus) {
  const entry = rows.get(key);
  if (!entry) return;
  const row = buildRow(entry.row.play);
  const had = entry.row.contains(document.activeElement);
  entry.row.replaceWith(row);
  rows.set(key, { row, signature: rowSignature(row.play) });
  if (had || focus) focusIn(row, focus);
  tick();
}

function focusIn(row, focus) {
  const wanted = focus && row.querySelector(`[data-focus="${CSS.escape(focus)}"]`);
  (wanted || row.querySelector("button") || row).focus();
}

function showPlays(plays, days) {
  const body = document.querySelector("#plays tbody");
  const shown = new Set();
  let cursor = body.firstElementChild;
  for (const play of plays) {
    const key = playKey(play);
    shown.add(key);
    const signature = rowSignature(play);
    let entry = rows.get(key);
    if (!entry || (entry.signature !== signature && editing !== key)) {
      const row = buildRow(play);
      if (entry) {
        const focused = entry.row.contains(document.activeElement) ? document.activeElement : null;
        entry.row.replaceWith(row);
        if (entry.row === cursor) cursor = row;
        if (focused) focusIn(row, focused.dataset && focused.dataset.focus);
      }
      entry = { row, signature };
      rows.set(key, entry);
    }
    if (entry.row === cursor) {
      cursor = cursor.nextElementSibling;
    } else {
      body.insertBefore(entry.row, cursor);
    }
  }
  for (const [key, entry] of rows) {
    if (shown.has(key)) continue;
    entry.row.remove();
    rows.delete(key);
  }
  document.getElementById("plays-empty").hidden = plays.length > 0;
  drawChart(days || []);
  tick();
}

// Once a second while the page is shown: the countdowns to the next try.
function tick() {
  for (const node of document.querySelectorAll("[data-next-try]")) {
    const status = lastStatus && (node.dataset.nextTry === "Last.fm" ? lastStatus.lastfm : lastStatus.listenbrainz);
    const next = status && status.next_try;
    setText(node, next ? ", " + fill(t("next try {}"), fromNow(next)) : "");
  }
  for (const node of document.querySelectorAll("[data-until]")) {
    setText(node, " — " + fill(t(node.dataset.form), fromNow(Number(node.dataset.until))));
  }
  if (lastStatus) showCards(lastStatus);
}

function dayStart(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

// `counted`: [day, plays] from the companion, days numbered in this browser's time zone.
function drawChart(counted) {
  const svg = document.getElementById("chart");
  const days = 30;
  const today = dayStart(new Date());
  const todayNumber = Math.floor((Date.now() / 1000 - new Date().getTimezoneOffset() * 60) / 86400);
  const countsByDay = new Array(days).fill(0);
  for (const [day, count] of counted) {
    const index = days - 1 - (todayNumber - day);
    if (index >= 0 && index < days) countsByDay[index] += count;
  }
  const most = Math.max(1, ...countsByDay);
  const ns = "http://www.w3.org/2000/svg";
  const shapes = [];
  const width = 600 / days;
  const baseline = document.createElementNS(ns, "line");
  baseline.setAttribute("x1", "0");
  baseline.setAttribute("x2", "600");
  baseline.setAttribute("y1", "119.5");
  baseline.setAttribute("y2", "119.5");
  shapes.push(baseline);
  countsByDay.forEach((count, i) => {
    if (count === 0) return;
    const height = Math.max(2, (count / most) * 112);
    const rect = document.createElementNS(ns, "rect");
    rect.setAttribute("x", String(i * width + 2));
    rect.setAttribute("width", String(width - 4));
    rect.setAttribute("y", String(120 - height));
    rect.setAttribute("height", String(height));
    const title = document.createElementNS(ns, "title");
    const day = new Date(today.getTime() - (days - 1 - i) * 86400000);
    title.textContent = `${day.toLocaleDateString(locale(), { dateStyle: "medium" })}: ${count}`;
    rect.append(title);
    shapes.push(rect);
  });
  svg.replaceChildren(...shapes);
  const total = countsByDay.reduce((a, b) => a + b, 0);
  const first = new Date(today.getTime() - (days - 1) * 86400000);
  const day = (d) => d.toLocaleDateString(locale(), { day: "numeric", month: "short" });
  document.getElementById("chart-summary").textContent =
    `${day(first)} – ${day(today)}: ` + tn("{} play", "{} plays", total) + "; " +
    fill(t("the most in one day: {}."), Math.max(...countsByDay));
}

// The search and filters as the page's address keeps them (a link or a reload shows the same
// view), and as the companion is asked for them.
const filterForm = document.getElementById("plays-filter");

function dayStartSeconds(value, nextDay) {
  const [year, month, day] = value.split("-").map(Number);
  return Math.floor(new Date(year, month - 1, day + (nextDay ? 1 : 0)).getTime() / 1000);
}

function filterParams() {
  const params = new URLSearchParams();
  for (const name of ["q", "fate", "target", "from", "to"]) {
    const value = filterForm.elements[name].value.trim();
    if (value) params.set(name, value);
  }
  return params;
}

function filterQuery() {
  const params = filterParams();
  const asked = new URLSearchParams();
  if (params.get("q")) asked.set("q", params.get("q"));
  if (params.get("fate")) asked.set("fate", params.get("fate"));
  if (params.get("target")) asked.set("target", params.get("target"));
  if (params.get("from")) asked.set("from", String(dayStartSeconds(params.get("from"), false)));
  if (params.get("to")) asked.set("to", String(dayStartSeconds(params.get("to"), true)));
  const text = asked.toString();
  return text ? "&" + text : "";
}

for (const [name, value] of new URLSearchParams(location.search)) {
  if (filterForm.elements[name] && name !== "s") filterForm.elements[name].value = value;
}

let filterTimer = null;
filterForm.addEventListener("submit", (event) => event.preventDefault());
filterForm.addEventListener("input", () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    const params = filterParams().toString();
    history.replaceState(null, "", params ? "?" + params : location.pathname);
    playsShown = 100;
    historyVersion = -1;
    refreshPlays();
  }, 250);
});

async function refreshPlays() {
  if (playsBusy) return;
  playsBusy = true;
  try {
    const answer = await api("/app/api/plays?limit=" + playsShown + "&tz=" + new Date().getTimezoneOffset() + filterQuery());
    if (answer.ok) {
      historyVersion = answer.body.version;
      showPlays(answer.body.plays, answer.body.days);
      document.getElementById("plays-more").hidden = !answer.body.more;
      const total = answer.body.total;
      document.getElementById("plays-count").textContent =
        total === null || total === undefined ? "" : tn("{} play found", "{} plays found", total);
    }
  } finally {
    playsBusy = false;
  }
}

// The lines the page has, oldest first; the companion is asked only for newer ones.
const logLines = [];
let logLast = 0;
const logKept = 1000;
// Heartbeats and the details of each report: shown on request.
const detailTags = ["[EXTENSION_PING]", "[SCROBBLE_DEBUG]", "[TRACK_IN]"];

function isDetail(line) {
  // "2027-01-04 03:21:38 [TAG] …": the tag comes after the time.
  const tag = line.slice(20, line.indexOf("]", 20) + 1);
  return detailTags.includes(tag);
}

function showLog() {
  const log = document.getElementById("log");
  const details = document.getElementById("log-details").checked;
  const search = document.getElementById("log-search").value.trim().toLowerCase();
  const shown = logLines.filter((line) => (details || !isDetail(line)) && (!search || line.toLowerCase().includes(search)));
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.textContent = shown.join("\n");
  if (atEnd) log.scrollTop = log.scrollHeight;
}

async function refreshLog() {
  const answer = await api("/app/api/log?after=" + logLast);
  if (!answer.ok) return;
  document.getElementById("log-folder").textContent = answer.body.folder ? fill(t("Kept in {}"), answer.body.folder) : "";
  // A restarted companion numbers its lines anew: start over with what it has.
  if (answer.body.last < logLast) {
    logLines.length = 0;
    logLast = 0;
    return refreshLog();
  }
  logLast = answer.body.last;
  if (answer.body.lines.length === 0) return;
  logLines.push(...answer.body.lines);
  if (logLines.length > logKept) logLines.splice(0, logLines.length - logKept);
  showLog();
}

document.getElementById("log-details").addEventListener("change", showLog);
document.getElementById("log-search").addEventListener("input", showLog);

let timer = null;
let closed = false;

// The page as the companion shows a window without a session: no more requests.
function closePage(text) {
  closed = true;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const note = document.createElement("p");
  note.className = "closed";
  note.textContent = text || t("open the window from the tray icon's menu");
  document.body.replaceChildren(note);
}

async function poll() {
  timer = null;
  if (closed) return;
  try {
    const answer = await api("/app/api/status");
    if (answer.ok) {
      document.getElementById("connection").textContent = "";
      showStatus(answer.body);
      // A switch in the tray, a sign-in finished or credentials from the extension.
      if (answer.body.settings_revision !== settingsRevision || signingIn) {
        settingsRevision = answer.body.settings_revision;
        refreshSettings();
      }
      if (answer.body.history_version !== historyVersion) await refreshPlays();
      tick();
      await refreshLog();
    }
  } catch {
    document.getElementById("connection").textContent = t("Wrenlet Popup is not answering. Is it still running?");
  }
  if (!document.hidden && !closed) timer = setTimeout(poll, pollMs);
}

document.getElementById("plays-more").addEventListener("click", () => {
  playsShown += 100;
  historyVersion = -1;
  refreshPlays();
});

let ticker = null;

function startTicker() {
  if (ticker === null && !document.hidden) ticker = setInterval(tick, 1000);
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && timer === null && !closed) poll();
  if (document.hidden && timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (document.hidden && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
  startTicker();
});

function settingsMessage(text, bad = false) {
  const node = document.getElementById("settings-message");
  node.textContent = text;
  node.className = bad ? "bad" : "";
}

async function changeSetting(name, value) {
  const answer = await api("/app/api/settings", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name, value }),
  });
  if (!answer.ok) {
    settingsMessage((answer.body && answer.body.error) || fill(t("The companion answered {}."), answer.status), true);
    await refreshSettings();
    return null;
  }
  settingsMessage(t("Saved."));
  return answer.body;
}

function showListenbrainz(settings) {
  const lb = settings.listenbrainz;
  document.getElementById("listenbrainz-state").textContent = lb.token_set
    ? (lb.user ? fill(t("A token is set: signed in as {}."), lb.user) : t("A token is set."))
    : t("No token is set: ListenBrainz is off.");
  document.getElementById("listenbrainz-remove").disabled = !lb.token_set;
}

// Set while a sign-in started here waits for Last.fm: its message follows how it ends.
let signingIn = false;

function showLastfm(settings) {
  const lastfm = settings.lastfm;
  if (signingIn && !lastfm.waiting_for_approval) {
    signingIn = false;
    if (lastfm.signed_in) settingsMessage(lastfm.user ? fill(t("Signed in to Last.fm as {}."), lastfm.user) : t("Signed in."));
    else settingsMessage(t("The sign-in did not finish: choose \u201cSign in to Last.fm\u201d to try again."), true);
  }
  document.getElementById("lastfm-state").textContent = lastfm.signed_in
    ? (lastfm.user ? fill(t("Signed in as {}."), lastfm.user) : t("Signed in."))
    : lastfm.waiting_for_approval
      ? t("Waiting for your approval on Last.fm's page…")
      : t("Not signed in: plays wait until you sign in.");
  document.getElementById("lastfm-sign-out").disabled = !lastfm.signed_in;
}

async function refreshSettings() {
  const answer = await api("/app/api/settings");
  if (!answer.ok) return;
  const settings = answer.body;
  for (const box of document.querySelectorAll("input[data-setting]")) box.checked = !!settings[box.dataset.setting];
  for (const radio of document.querySelectorAll('input[name="scrobble_point"]')) {
    radio.checked = radio.value === settings.scrobble_point;
  }
  showListenbrainz(settings);
  showLastfm(settings);
  const proxy = document.getElementById("proxy-form").proxy;
  proxy.defaultValue = settings.proxy;
  if (document.activeElement !== proxy) proxy.value = settings.proxy;
  document.getElementById("proxy-state").textContent = settings.proxy
    ? t("Last.fm and ListenBrainz go through this proxy.") : t("Last.fm and ListenBrainz go by the system's settings.");
  document.getElementById("language").value = settings.language || "";
}

for (const box of document.querySelectorAll("input[data-setting]")) {
  box.addEventListener("change", () => changeSetting(box.dataset.setting, box.checked));
}
for (const radio of document.querySelectorAll('input[name="scrobble_point"]')) {
  radio.addEventListener("change", () => { if (radio.checked) changeSetting("scrobble_point", radio.value); });
}
document.getElementById("listenbrainz-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const field = event.target.token;
  settingsMessage(t("Checking the token with ListenBrainz…"));
  const done = await changeSetting("listenbrainz_token", field.value);
  if (done) {
    field.value = "";
    settingsMessage(fill(t("Saved: signed in to ListenBrainz as {}."), done.user));
    await refreshSettings();
  }
});
document.getElementById("proxy-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  // A shown proxy hides its password: saving that text again would lose it.
  const value = event.target.proxy.value;
  if (value.includes("***")) {
    settingsMessage(t("Type the proxy's password again to change it."), true);
    return;
  }
  if (await changeSetting("proxy", value)) await refreshSettings();
});
document.getElementById("proxy-test").addEventListener("click", async () => {
  const field = document.getElementById("proxy-form").proxy;
  // The proxy in use as shown (its password hidden) is tested as it is used.
  const value = field.value === field.defaultValue ? null : field.value;
  if (value !== null && value.includes("***")) {
    settingsMessage(t("Type the proxy's password again to test it."), true);
    return;
  }
  settingsMessage(t("Testing…"));
  const done = await changeSetting("proxy_test", value);
  if (done) settingsMessage(done.said, !done.ok);
});

document.getElementById("lastfm-sign-in").addEventListener("click", async () => {
  // Opened now, while the click counts, and sent on once the companion has the address.
  const tab = window.open("", "_blank");
  const done = await changeSetting("lastfm_sign_in", null);
  if (!done) {
    if (tab) tab.close();
    return;
  }
  signingIn = true;
  if (tab) {
    tab.opener = null;
    tab.location.href = done.url;
    settingsMessage(t("Approve Wrenlet Popup on Last.fm's page; this window follows on its own."));
  } else {
    // The browser kept the tab from opening: this window stays, and offers the page as a link.
    settingsMessage(t("The browser did not open a new tab for Last.fm's page."), true);
    const link = el("a", { href: done.url, target: "_blank", rel: "noopener noreferrer" }, t("Open Last.fm's page"));
    document.getElementById("settings-message").append(" ", link);
  }
  await refreshSettings();
});
document.getElementById("lastfm-sign-out").addEventListener("click", async () => {
  if (await changeSetting("lastfm_sign_out", null)) await refreshSettings();
});

document.getElementById("listenbrainz-remove").addEventListener("click", async () => {
  if (await changeSetting("listenbrainz_remove", null)) await refreshSettings();
});

document.getElementById("open-log-folder").addEventListener("click", async () => {
  const answer = await api("/app/api/log/open-folder", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
  // Said beside the button: the desktop shows no box of its own for it.
  const said = document.getElementById("log-folder-message");
  said.textContent = answer.ok ? "" : (answer.body && answer.body.error) || t("The folder could not be opened.");
  said.hidden = answer.ok;
});

document.getElementById("language").addEventListener("change", async (event) => {
  // The page is said anew in the language chosen.
  if (await changeSetting("language", event.target.value)) window.location.reload();
});

await loadTexts();
startRules({ api, el, fill, t, tn, translateStatic });
refreshSettings();
poll();
startTicker();

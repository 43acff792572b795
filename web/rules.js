// The window's rules: the list as the companion keeps it, saved whole after every change (the
// companion checks and compiles it first), the forms that add a rule and try it on the plays in
// the history, the ready-made rules, and the file to share them.
// The page's helpers (texts, elements, the API) come from app.js, which starts this part.
let api, el, fill, t, tn, translateStatic;

let rules = { edits: [], blocks: [] };
let presets = [];

const fieldNames = { artist: "Artist", title: "Title", album: "Album", page: "Page address" };  // index.html says each

function message(text, bad = false) {
  const node = document.getElementById("rules-message");
  node.textContent = text;
  node.className = bad ? "bad" : "";
}

function describe(kind, rule) {
  const field = t(fieldNames[rule.field] || rule.field);
  const how = rule.regex ? t("regular expression") : t("text");
  if (kind === "edits") return fill(t("{}: “{}” → “{}” ({})"), field, rule.find, rule.replace, how);
  return fill(t("{} is “{}” ({})"), field, rule.match, how);
}

// Marks a text for the catalogs; t() says it where it is shown.
const N_ = (english) => english;

const kindNames = { edits: N_("Edit"), blocks: N_("Block") };
const formTitles = { edits: N_("Add edit rule"), blocks: N_("Add block rule") };

function ruleName(kind, rule, index) {
  const unnamed = kind === "edits" ? N_("edit rule {}") : N_("block rule {}");
  return rule.name || fill(t(unnamed), index + 1);
}

async function save(next, said) {
  const answer = await api("/app/api/rules", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ rules: next }),
  });
  if (!answer.ok) {
    message((answer.body && answer.body.error) || fill(t("The companion answered {}."), answer.status), true);
    return false;
  }
  rules = next;
  show();
  message(said || t("Saved: the next play goes by these rules."));
  return true;
}

function copy() {
  return { edits: rules.edits.map((r) => ({ ...r })), blocks: rules.blocks.map((r) => ({ ...r })) };
}

function show() {
  const list = document.getElementById("rules-list");
  const items = [];
  for (const kind of ["edits", "blocks"]) {
    rules[kind].forEach((rule, index) => {
      const name = ruleName(kind, rule, index);
      const enabled = el("input", { type: "checkbox", checked: rule.enabled !== false, "aria-label": fill(t("Enabled: {}"), name) });
      enabled.addEventListener("change", () => {
        const next = copy();
        next[kind][index].enabled = enabled.checked;
        save(next);
      });
      const move = (step) => {
        const next = copy();
        const [moved] = next[kind].splice(index, 1);
        next[kind].splice(index + step, 0, moved);
        save(next).then((ok) => {
          if (!ok) return;
          const button = document.querySelector(`#rules-list [data-rule="${kind}:${index + step}"] .${step < 0 ? "up" : "down"}`);
          if (button && !button.disabled) button.focus();
        });
      };
      const up = el("button", { type: "button", class: "up", disabled: index === 0, "aria-label": fill(t("Move up: {}"), name) },
                    t("Move up"));
      up.addEventListener("click", () => move(-1));
      const down = el("button", { type: "button", class: "down", disabled: index === rules[kind].length - 1,
                                  "aria-label": fill(t("Move down: {}"), name) }, t("Move down"));
      down.addEventListener("click", () => move(1));
      const remove = el("button", { type: "button", "aria-label": fill(t("Remove: {}"), name) }, t("Remove"));
      remove.addEventListener("click", () => {
        const next = copy();
        next[kind].splice(index, 1);
        save(next, fill(t("Removed the rule “{}”."), name));
      });
      items.push(el("li", { "data-rule": `${kind}:${index}`, class: rule.enabled === false ? "off" : "" },
                    el("span", { class: "rule-kind" }, t(kindNames[kind])), " ",
                    el("strong", {}, name), " ", el("span", { class: "rule-what" }, describe(kind, rule)), " ",
                    el("label", { class: "enabled" }, enabled, " ", t("Enabled")), " ", up, " ", down, " ", remove));
    });
  }
  list.replaceChildren(...items);
  document.getElementById("rules-empty").hidden = items.length > 0;
  showPresets();
}

function presetOn(preset) {
  return rules.edits.some((r) => r.field === preset.rule.field && r.find === preset.rule.find && r.regex);
}

function showPresets() {
  const place = document.querySelector("#rules-presets div");
  const boxes = presets.map((preset) => {
    const box = el("input", { type: "checkbox", checked: presetOn(preset) });
    box.addEventListener("change", () => {
      const next = copy();
      if (box.checked) next.edits.push({ ...preset.rule });
      else next.edits = next.edits.filter((r) => !(r.field === preset.rule.field && r.find === preset.rule.find && r.regex));
      save(next);
    });
    return el("label", {}, box, " ", preset.name);
  });
  place.replaceChildren(...boxes);
}

function openForm(kind) {
  const place = document.getElementById("rules-form-place");
  const form = document.getElementById("rule-form").content.firstElementChild.cloneNode(true);
  form.classList.add(kind === "edits" ? "editing" : "blocking");
  form.querySelector(".rule-form-title").textContent = t(formTitles[kind]);
  for (const node of form.querySelectorAll(kind === "edits" ? ".block-only" : ".edit-only")) node.remove();
  form.field.value = kind === "edits" ? "title" : "artist";
  const ruleOf = () => {
    const rule = { name: form.name.value.trim(), field: form.field.value, regex: form.regex.checked,
                   case_sensitive: form.case_sensitive.checked, enabled: true };
    if (kind === "edits") {
      rule.find = form.find.value;
      rule.replace = form.replace.value;
    } else {
      rule.match = form.match.value;
    }
    return rule;
  };
  form.querySelector(".try").addEventListener("click", async () => {
    const result = form.querySelector(".try-result");
    result.textContent = t("Trying…");
    const answer = await api("/app/api/rules/try", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(kind === "edits" ? { edit: ruleOf() } : { block: ruleOf() }),
    });
    if (!answer.ok) {
      result.replaceChildren(el("p", { class: "bad" }, (answer.body && answer.body.error) || fill(t("The companion answered {}."), answer.status)));
      return;
    }
    const found = answer.body;
    const summary = kind === "edits"
      ? fill(t("It would change {} of the {} newest plays."), found.changed, found.tried)
      : fill(t("It would block {} of the {} newest plays."), found.blocked, found.tried);
    const lines = found.examples.map((example) => {
      const before = `${example.before.artist} — ${example.before.title}${example.before.album ? " (" + example.before.album + ")" : ""}`;
      const after = example.after
        ? `${example.after.artist} — ${example.after.title}${example.after.album ? " (" + example.after.album + ")" : ""}`
        : t("not scrobbled");
      return el("li", {}, before, " → ", after);
    });
    const parts = [el("p", {}, summary)];
    if (found.page_rules_untried) parts.push(el("p", {}, t("The history keeps no page addresses: a page rule shows only on new plays.")));
    if (lines.length) parts.push(el("ul", {}, ...lines));
    result.replaceChildren(...parts);
  });
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const next = copy();
    next[kind].push(ruleOf());
    if (await save(next)) place.replaceChildren();
  });
  form.querySelector(".cancel").addEventListener("click", () => place.replaceChildren());
  translateStatic(form);
  place.replaceChildren(form);
  form.name.focus();
}

// The correction form's "Always correct this": each name the user changed becomes a plain edit
// rule for that field.
export async function rememberCorrection(before, after) {
  const next = copy();
  const fields = [["artist", before.artist, after.artist], ["title", before.track, after.track],
                  ["album", before.album || "", after.album || ""]];
  let added = 0;
  for (const [field, was, now] of fields) {
    if (!was || was === now || !now) continue;
    next.edits.push({ name: fill(t("Correct “{}”"), was), field, find: was, replace: now, regex: false,
                      case_sensitive: false, enabled: true });
    added += 1;
  }
  if (added) await save(next, tn("Saved {} edit rule: the same names are corrected from now on.",
                                 "Saved {} edit rules: the same names are corrected from now on.", added));
}

async function loadRules() {
  const answer = await api("/app/api/rules");
  if (!answer.ok) return;
  rules = answer.body.rules;
  presets = answer.body.presets;
  show();
  if (answer.body.kept_aside) message(fill(t("Rules file could not be used; it was kept as {}"), answer.body.kept_aside), true);
}

export function startRules(helpers) {
  ({ api, el, fill, t, tn, translateStatic } = helpers);
  document.getElementById("rules-add-edit").addEventListener("click", () => openForm("edits"));
  document.getElementById("rules-add-block").addEventListener("click", () => openForm("blocks"));
  document.getElementById("rules-apply").addEventListener("click", async () => {
    message(t("Applying the rules to the waiting plays…"));
    const answer = await api("/app/api/rules/apply-waiting", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
    });
    if (!answer.ok) {
      message((answer.body && answer.body.error) || fill(t("The companion answered {}."), answer.status), true);
      return;
    }
    const done = answer.body;
    message(fill(t("Waiting plays: {} edited, {} blocked, {} left as they were."), done.edited, done.blocked, done.left) +
            (done.why ? " " + done.why : ""), done.left > 0);
  });
  document.getElementById("rules-import").addEventListener("change", async (event) => {
    const file = event.target.files[0];
    event.target.value = "";
    if (!file) return;
    let given;
    try {
      given = JSON.parse(await file.text());
    } catch {
      message(t("That file is not a rules file."), true);
      return;
    }
    // Added after the rules there are: nothing the user has is lost.
    const next = copy();
    next.edits.push(...(Array.isArray(given.edits) ? given.edits : []));
    next.blocks.push(...(Array.isArray(given.blocks) ? given.blocks : []));
    await save(next, t("Imported: the rules from the file follow yours."));
  });
  return loadRules();
}

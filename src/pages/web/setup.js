// The settings of the served dome driver, in the browser.
//
// The page first shows the stored settings as the server reads them from
// the settings file: that takes nothing, and the dome goes on as it was.
// Only Edit or Calibrate opens one dialog session on the server (the
// driver's own settings dialog, which holds the driver while it is open;
// the page says what that pauses). Then the page builds its form from the
// controls the server reports (in the order of the dialog's description),
// polls the dialog's state four times a second, and posts what the user
// does as actions that the server applies at the dialog's next timer event.
// Every text is put into the page as text, never as markup.
"use strict";

(function () {
  const POLL_MS = 250;
  const api = "/setup/api/";

  const page = {
    token: "",
    session: 0,
    built: false,
    ended: false,
    controls: new Map(),   // name -> {el, info, kind}
    pending: new Map(),    // name -> seq of the latest action not yet applied
    editing: new Set(),    // number fields typed into and not yet committed
    seq: 0,
    lastMessage: 0,
    lastRefusal: 0,
    pollTimer: 0,
    failures: 0,
    then: null,            // "calibrate": press the calibrate button once the dialog is open
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    if (attrs) for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function show(id) {
    for (const v of ["stored", "busy", "notice", "dialog", "result"]) $(v).hidden = v !== id;
    // While the dialog is open here, the page says what it holds up.
    $("held").hidden = id !== "dialog";
  }

  function status(text) { $("status").textContent = text; }

  function toast(text) {
    const t = el("p", { class: "toast" }, text);
    $("toasts").appendChild(t);
    setTimeout(() => t.remove(), 6000);
  }

  async function call(method, path, body) {
    const options = { method, headers: {}, cache: "no-store" };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const response = await fetch(api + path, options);
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    return { status: response.status, data };
  }

  // ---- the stored settings -----------------------------------------------------

  function fillList(id, items) {
    const list = $(id);
    list.replaceChildren();
    for (const t of items || []) list.appendChild(el("li", null, t));
  }

  async function loadStored() {
    stopPolling();
    page.token = "";
    page.then = null;
    status("Reading the stored settings\u2026");
    let r;
    try {
      r = await call("GET", "stored");
    } catch (e) {
      show("notice");
      $("notice-text").textContent = "The server cannot be reached: " + e.message;
      status("The stored settings could not be read.");
      return;
    }
    if (r.status !== 200) {
      show("notice");
      $("notice-text").textContent = r.data.error || "The stored settings cannot be read (HTTP " + r.status + ").";
      status("The stored settings could not be read.");
      return;
    }
    renderStored(r.data);
    show("stored");
    status("The stored settings, read from the file: nothing holds the driver, and the dome goes on as it was.");
  }

  function renderStored(d) {
    $("stored-file").textContent = d.file ? "Read from " + d.file + "." : "";
    $("stored-problem").hidden = !d.problem;
    $("stored-problem").textContent = d.problem
      ? "The settings file cannot be used: " + d.problem + ". Shown is what the driver would apply." : "";
    const list = $("stored-list");
    list.replaceChildren();
    for (const item of d.settings || []) {
      const row = el("div", { "data-key": item.key, "data-state": item.state });
      row.appendChild(el("dt", null, item.label));
      const value = el("dd", null, item.value);
      if (item.state === "default") value.appendChild(el("span", { class: "default" }, "not stored: the driver's default"));
      else if (item.state === "this run") value.appendChild(el("span", { class: "default" }, item.note));
      else if (item.note && (item.state === "refused" || item.state === "unreadable"))
        value.appendChild(el("span", { class: "note" }, "stored \u201c" + item.stored + "\u201d: " + item.note));
      row.appendChild(value);
      list.appendChild(row);
    }
    const holder = $("holder-note");
    holder.hidden = !d.dialog;
    holder.textContent = d.dialog ? "The settings dialog is open now, held by " + d.dialog.holder + " since " +
      new Date(d.dialog.since).toLocaleTimeString([], { hourCycle: "h23" }) +
      ": Edit and Calibrate will offer to take it over." : "";
    fillList("pauses", d.pauses);
    fillList("held-pauses", d.pauses);
    $("calibrate").disabled = !d.linked;
    $("calibrate-why").textContent = d.linked ? ""
      : "Calibrate needs a connected dome: the dome is not connected now.";
  }

  // ---- session ---------------------------------------------------------------

  async function open(takeover) {
    stopPolling();
    status("Opening the settings dialog\u2026");
    let r;
    try {
      r = await call("POST", "open", { takeover: !!takeover });
    } catch (e) {
      return noticeView("The server cannot be reached: " + e.message);
    }
    if (r.status === 200) {
      page.token = r.data.token;
      page.session = r.data.session;
      page.ended = false;
      if (!r.data.takenOver) reset();
      status(r.data.takenOver ? "Took over the settings dialog." : "Waiting for the driver to fill the dialog\u2026");
      return poll();
    }
    if (r.status === 409 && r.data.busy) {
      show("busy");
      $("busy-text").textContent = r.data.error;
      status("The settings dialog is busy.");
      return;
    }
    noticeView(r.data.error || "The settings dialog cannot be opened (HTTP " + r.status + ").");
  }

  function reset() {
    page.built = false;
    page.controls.clear();
    page.pending.clear();
    page.editing.clear();
    page.lastMessage = 0;
    page.lastRefusal = 0;
    $("dialog").replaceChildren();
    $("messages").replaceChildren();
  }

  function noticeView(text) {
    stopPolling();
    page.token = "";
    page.then = null;
    show("notice");
    $("notice-text").textContent = text;
    status("The settings dialog is not open in this page.");
  }

  function stopPolling() {
    if (page.pollTimer) clearTimeout(page.pollTimer);
    page.pollTimer = 0;
  }

  async function poll() {
    stopPolling();
    if (!page.token) return;
    let r;
    try {
      r = await call("GET", "state?token=" + encodeURIComponent(page.token));
    } catch (e) {
      page.failures++;
      status("Lost contact with the server; retrying\u2026");
      page.pollTimer = setTimeout(poll, POLL_MS * 2);
      return;
    }
    page.failures = 0;
    if (r.status === 200) {
      render(r.data);
      if (!page.ended) page.pollTimer = setTimeout(poll, POLL_MS);
      return;
    }
    if (r.status === 409 && r.data.takenOver) return noticeView(r.data.error);
    if (r.status === 404) return noticeView(r.data.error || "This settings dialog is not open any more.");
    page.pollTimer = setTimeout(poll, POLL_MS * 2);
  }

  async function post(action) {
    if (!page.token || page.ended) return;
    action.seq = ++page.seq;
    page.pending.set(action.control, action.seq);
    let r;
    try {
      r = await call("POST", "action", { token: page.token, actions: [action] });
    } catch (e) {
      page.pending.delete(action.control);
      return toast("Not sent: the server cannot be reached.");
    }
    if (r.status !== 200) {
      page.pending.delete(action.control);
      toast("Not applied: " + (r.data.error || "HTTP " + r.status));
    }
  }

  // ---- building the form -----------------------------------------------------

  // A field named as the dialog names it (its label), with what it takes,
  // both as the server words them.
  function fieldTakes(info) {
    const name = info.label ? "\"" + info.label + "\"" : "This field";
    return name + " takes " + (info.takes || "a number");
  }

  function stepOf(info) {
    if (info.integral) return "1";
    return info.decimals > 0 ? String(Math.pow(10, -info.decimals).toFixed(info.decimals)) : "1";
  }

  function formatValue(info) {
    return info.integral ? String(Math.round(info.value)) : Number(info.value).toFixed(info.decimals || 0);
  }

  function makeControl(info) {
    const cls = info.class;
    if (cls === "QCheckBox" || cls === "QRadioButton") {
      const box = el("input", {
        type: cls === "QCheckBox" ? "checkbox" : "radio",
        id: info.name,
        name: cls === "QRadioButton" ? (info.group || info.parent) : info.name,
      });
      box.addEventListener("change", () => {
        if (cls === "QRadioButton" && !box.checked) return;
        post({ op: "check", control: info.name, checked: box.checked });
      });
      const label = el("label", { class: "check", for: info.name });
      label.appendChild(box);
      label.appendChild(el("span", null, info.text));
      return { el: box, outer: label, kind: "check" };
    }
    if (cls === "QSpinBox" || cls === "QDoubleSpinBox") {
      const input = el("input", {
        type: "number", id: info.name, min: String(info.minimum), max: String(info.maximum),
        step: stepOf(info), inputmode: info.integral ? "numeric" : "decimal",
      });
      const wrap = el("span", { class: "number" });
      wrap.appendChild(input);
      let special = null;
      if (info.specialValueText) {
        special = el("span", { class: "special hint" }, "(" + info.specialValueText + ")");
        wrap.appendChild(special);
      }
      input.addEventListener("input", () => page.editing.add(info.name));
      input.addEventListener("change", () => {
        page.editing.delete(info.name);
        const v = Number(input.value);
        if (input.value.trim() === "" || !Number.isFinite(v)) {
          const entry = page.controls.get(info.name);
          toast("Not applied: " + fieldTakes((entry && entry.info) || info));
          page.pending.delete(info.name);
          return;
        }
        post({ op: "value", control: info.name, value: v });
      });
      return { el: input, outer: wrap, kind: "number", special };
    }
    if (cls === "QComboBox") {
      const select = el("select", { id: info.name });
      (info.items || []).forEach((t, i) => select.appendChild(el("option", { value: String(i) }, t)));
      select.addEventListener("change", () =>
        post({ op: "index", control: info.name, index: select.selectedIndex }));
      return { el: select, outer: select, kind: "list" };
    }
    if (cls === "QPushButton" || cls === "QToolButton" || cls === "QCommandLinkButton") {
      const button = el("button", { type: "button", id: info.name }, info.text);
      button.addEventListener("click", () => post({ op: "click", control: info.name }));
      return { el: button, outer: button, kind: "button" };
    }
    if (cls === "QLabel") {
      const p = el("p", { id: info.name, class: "label" }, info.text);
      return { el: p, outer: p, kind: "text" };
    }
    const other = el("div", { id: info.name, class: "other" }, info.text || "");
    return { el: other, outer: other, kind: "text" };
  }

  // calibrateButton: the name of the driver's calibrate button, as the
  // server says it; the progress goes beside it.
  function build(controls, calibrateButton) {
    const byParent = new Map();
    const byName = new Map();
    for (const c of controls) {
      byName.set(c.name, c);
      if (!byParent.has(c.parent)) byParent.set(c.parent, []);
      byParent.get(c.parent).push(c);
    }
    const roots = byParent.get("") || [];
    const root = roots.length === 1 ? roots[0] : null;
    if (root && root.windowTitle) {
      $("title").textContent = root.windowTitle;
      document.title = root.windowTitle;
    }
    const form = $("dialog");
    form.replaceChildren();
    const footer = el("div", { class: "buttons footer" });

    const placeInto = (container, parentName) => {
      const children = byParent.get(parentName) || [];
      const used = new Set();
      for (const info of children) {
        if (used.has(info.name)) continue;
        if (info.class === "QGroupBox" || info.class === "QFrame" || info.class === "QWidget") {
          const fs = el("fieldset", { id: info.name });
          if (info.title) fs.appendChild(el("legend", null, info.title));
          placeInto(fs, info.name);
          container.appendChild(fs);
          page.controls.set(info.name, { el: fs, info, kind: "group" });
          continue;
        }
        const made = makeControl(info);
        page.controls.set(info.name, { ...made, info });
        // A label and the field it names make one row.
        if (info.class === "QLabel" && info.buddy && byName.has(info.buddy) &&
            byName.get(info.buddy).parent === parentName) {
          const buddy = byName.get(info.buddy);
          const field = makeControl(buddy);
          page.controls.set(buddy.name, { ...field, info: buddy });
          used.add(buddy.name);
          const label = el("label", { for: buddy.name, id: info.name, class: "label" }, info.text);
          page.controls.set(info.name, { el: label, outer: label, kind: "text", info });
          const row = el("div", { class: "row" });
          row.appendChild(label);
          row.appendChild(field.outer);
          container.appendChild(row);
          continue;
        }
        if (made.kind === "button" && root && parentName === root.name) {
          footer.appendChild(made.outer);
          continue;
        }
        const row = el("div", { class: made.kind === "button" ? "row buttons" : "row" });
        row.appendChild(made.outer);
        if (info.name === calibrateButton) row.appendChild(el("span", { id: "calibration", class: "hint" }));
        container.appendChild(row);
        if (info.name === calibrateButton) container.appendChild(makeProgress());
      }
    };
    placeInto(form, root ? root.name : "");
    form.appendChild(footer);
    page.built = true;
  }

  // The calibration's progress; its list of steps is the server's plan
  // ("starting" and "stopped" are not steps of their own), filled when the
  // first progress arrives.
  function makeProgress() {
    const box = el("div", { id: "calibration-progress", class: "progress", "aria-live": "polite" });
    box.hidden = true;
    box.appendChild(el("p", { id: "calibration-step" }));
    box.appendChild(el("p", { id: "calibration-where", class: "hint" }));
    box.appendChild(el("ol", { id: "calibration-steps" }));
    return box;
  }

  function fillPlan(list, plan) {
    const names = (plan || []).map((p) => p.step).join(" ");
    if (list.dataset.plan === names) return;
    list.replaceChildren();
    for (const p of plan || []) list.appendChild(el("li", { "data-step": p.step }, p.text));
    list.dataset.plan = names;
  }

  // ---- showing the state -----------------------------------------------------

  function update(info, entry, applied) {
    const waiting = (page.pending.get(info.name) || 0) > applied;
    if (!waiting) page.pending.delete(info.name);
    entry.info = info;
    const e = entry.el;
    if (entry.kind === "group") {
      e.disabled = !info.enabled;
    } else if (entry.kind !== "text") {
      e.disabled = !info.enabled;
    }
    if (entry.outer && entry.outer !== e) entry.outer.classList.toggle("disabled", !info.enabled);
    if (waiting) return;
    if (entry.kind === "check") e.checked = !!info.checked;
    if (entry.kind === "number" && !page.editing.has(info.name)) {
      const text = formatValue(info);
      if (e.value !== text && document.activeElement !== e) e.value = text;
      if (entry.special) entry.special.hidden = info.value !== info.minimum;
    }
    if (entry.kind === "list" && e.selectedIndex !== info.index) e.selectedIndex = info.index;
    if (entry.kind === "button" && e.textContent !== info.text) e.textContent = info.text;
  }

  function showMessages(messages) {
    for (const m of messages || []) {
      if (m.seq <= page.lastMessage) continue;
      page.lastMessage = m.seq;
      const box = el("div", { class: "message", role: "alertdialog", "aria-label": m.title });
      box.appendChild(el("h2", null, m.title));
      box.appendChild(el("p", { class: "message-text" }, m.text));
      const ok = el("button", { type: "button", class: "message-ok" }, "OK");
      ok.addEventListener("click", () => box.remove());
      box.appendChild(el("p", { class: "buttons" })).appendChild(ok);
      $("messages").appendChild(box);
    }
  }

  function showRefusals(refused) {
    for (const r of refused || []) {
      if (r.n <= page.lastRefusal) continue;
      page.lastRefusal = r.n;
      page.pending.delete(r.control);
      toast("Not applied: " + r.reason);
    }
  }

  function showCalibration(c) {
    const where = $("calibration");
    if (!where || !c) return;
    if (c.running) {
      where.textContent = "Calibrating: " + (c.elapsedMs / 1000).toFixed(1) +
        " s so far (the dome homes, moves on and homes again).";
    } else if (c.finished && c.failed) {
      where.textContent = "The calibration failed (see the message).";
    } else if (c.finished) {
      where.textContent = "Calibration finished: " + c.ticks + " ticks per revolution.";
    } else {
      where.textContent = "";
    }
    where.className = c.running ? "hint running" : "hint";
    showProgress(c);
  }

  function showProgress(c) {
    const box = $("calibration-progress");
    const p = c.progress;
    if (!box) return;
    box.hidden = !p;
    if (!p) return;
    const step = $("calibration-step");
    step.textContent = c.finished && !c.failed ? "Done: " + c.ticks + " ticks per revolution." :
      c.failed ? "Failed during: " + p.stepText + "." : p.stepText + "\u2026";
    step.dataset.step = p.step;
    $("calibration-where").textContent = p.where ? "Now: " + p.where + "." : "";
    fillPlan($("calibration-steps"), p.plan);
    const seen = new Set(p.steps || []);
    for (const li of $("calibration-steps").children) {
      const name = li.dataset.step;
      const current = name === p.step && c.running;
      li.className = current ? "current" : seen.has(name) ? "done" : "";
      if (current) li.setAttribute("aria-current", "step"); else li.removeAttribute("aria-current");
    }
    box.dataset.steps = (p.steps || []).join(" ");
  }

  function render(s) {
    if (s.state === "starting") {
      status("Waiting for the driver to fill the dialog\u2026");
      return;
    }
    if (s.controls && s.controls.length && !page.built) build(s.controls, s.calibration && s.calibration.button);
    if (page.built) {
      const applied = s.appliedSeq || 0;
      for (const info of s.controls || []) {
        const entry = page.controls.get(info.name);
        if (entry) update(info, entry, applied);
      }
      // For tests and the curious, not shown: the dialog's timer events.
      $("dialog").dataset.timerEvents = String(s.timerEvents);
    }
    showMessages(s.messages);
    showRefusals(s.refused);
    showCalibration(s.calibration);
    const link = $("link");
    link.hidden = false;
    link.textContent = s.linked
      ? "The dome is connected: calibration and the debounce time are available."
      : "The dome is not connected: calibration and the debounce time need a connected dome.";
    if (s.state === "open") {
      show("dialog");
      status("Changes take effect when you press OK; Cancel leaves the stored settings as they were.");
      if (page.then === "calibrate" && page.built && s.calibration && s.calibration.button) {
        page.then = null;
        post({ op: "click", control: s.calibration.button });
      }
    } else if (s.state === "closing") {
      status("Closing the dialog\u2026");
    } else if (s.state === "ended") {
      page.ended = true;
      stopPolling();
      show("result");
      const o = s.outcome || {};
      const refused = o.refused || [];
      $("result-text").textContent = o.message || "The dialog has ended.";
      $("result").dataset.reason = o.reason || "";
      $("result").className = "panel " + (o.stored && refused.length ? "partial" : o.stored ? "stored"
        : o.reason === "failed" ? "failed" : "cancelled");
      fillList("result-refused", refused);
      $("result-refused").hidden = refused.length === 0;
      // Never "stored" alone when the controller did not take everything.
      status(o.stored && refused.length ? "The settings were stored, but the controller did not take all of them."
        : o.stored ? "The settings were stored." : "The dialog has ended.");
    }
  }

  // ---- wiring ----------------------------------------------------------------

  window.addEventListener("pagehide", () => {
    if (!page.token || page.ended) return;
    // Leave the dialog now rather than after the server's contact timeout.
    try {
      fetch(api + "close", {
        method: "POST", keepalive: true, headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: page.token }),
      });
    } catch (e) { /* the timeout will do it */ }
  });

  document.addEventListener("DOMContentLoaded", () => {
    $("dialog").addEventListener("submit", (e) => e.preventDefault());
    $("edit").addEventListener("click", () => { page.then = null; open(false); });
    $("calibrate").addEventListener("click", () => { page.then = "calibrate"; open(false); });
    $("stored-reload").addEventListener("click", loadStored);
    $("busy-retry").addEventListener("click", () => open(false));
    $("busy-takeover").addEventListener("click", () => open(true));
    $("notice-open").addEventListener("click", () => open(false));
    $("reopen").addEventListener("click", () => { page.then = null; open(false); });
    for (const id of ["busy-back", "notice-back", "result-back"]) $(id).addEventListener("click", loadStored);
    loadStored();
  });
})();

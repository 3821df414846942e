// The page of velkthread-view html: steps through a run. The data block
// holds the run as velkthread-view worked it out (html.py, steps.py); this
// script only applies each step's changes, forwards or backwards, and shows
// the result. Everything in the data came from a log or a program's
// output: it is put in the page as text (textContent), never as markup.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("velkthread-data").textContent);
  const texts = data.texts;
  const text = (index) => (index < 0 ? "" : texts[index]);
  const hasEvents = data.steps > 0;
  const first = data.first; // the events the log dropped: step N is event first + N
  const [WORDS, READY, HOLDER, WAITERS, SLEEPERS, RUNNING] = [0, 1, 2, 3, 4, 5];
  const SHOWN = 12; // a list longer than this is shortened, with a count
  const CHUNK = 200; // lines made at a time, as they scroll into view

  // ---- The state after the step `at` (0: before the first event) ----
  const state = {
    words: new Array(data.contexts.length).fill(-1),
    ready: [],
    holders: new Array(data.locks.length).fill(-1),
    waiters: data.locks.map(() => []),
    sleepers: data.conditions.map(() => []),
    running: -1,
  };
  let at = 0;

  function splice(list, where, out, put) {
    list.splice(where, out.length, ...put);
  }

  // Applies step n's changes (forwards), or takes them back (backwards).
  function apply(n, forwards) {
    const changes = data.changes[n - 1];
    const order = forwards ? changes : changes.slice().reverse();
    for (const change of order) {
      switch (change[0]) {
        case WORDS: state.words[change[1]] = forwards ? change[3] : change[2]; break;
        case READY: forwards ? splice(state.ready, change[1], change[2], change[3])
                             : splice(state.ready, change[1], change[3], change[2]); break;
        case HOLDER: state.holders[change[1]] = forwards ? change[3] : change[2]; break;
        case WAITERS: forwards ? splice(state.waiters[change[1]], change[2], change[3], change[4])
                               : splice(state.waiters[change[1]], change[2], change[4], change[3]); break;
        case SLEEPERS: forwards ? splice(state.sleepers[change[1]], change[2], change[3], change[4])
                                : splice(state.sleepers[change[1]], change[2], change[4], change[3]); break;
        case RUNNING: state.running = forwards ? change[2] : change[1]; break;
      }
    }
  }

  function moveTo(target) {
    target = Math.min(Math.max(target, hasEvents ? 1 : 0), data.steps);
    while (at < target) apply(++at, true);
    while (at > target) apply(at--, false);
  }

  // ---- Pieces of text ----
  function element(tag, className, content) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (content !== undefined) made.textContent = content;
    return made;
  }
  const name = (context) => text(data.contexts[context]);

  // A list of contexts, shortened with a count in the middle when long.
  function contextList(contexts, none) {
    if (contexts.length === 0) return element("span", "none", none);
    const list = element("span");
    const shown = contexts.length > SHOWN ? contexts.slice(0, SHOWN - 3) : contexts;
    list.append(shown.map(name).join(", "));
    if (contexts.length > SHOWN) {
      list.append(", ");
      list.append(element("span", "more", `... ${contexts.length - SHOWN + 1} more ..., `));
      list.append(contexts.slice(-2).map(name).join(", "));
    }
    return list;
  }

  // A line of the state: what it is about (field: which part of the
  // state it shows), then what it says.
  function line(label, content, field, key) {
    const paragraph = element("p");
    paragraph.dataset.field = field;
    if (key !== undefined) paragraph.dataset.key = key;
    paragraph.append(element("span", "name", label), ": ", content);
    return paragraph;
  }

  // ---- The trace, its lines made as they scroll into view ----
  const linesBox = document.getElementById("lines");
  const lineData = [];
  for (let i = 0; i < data.lines.length; i += 5) lineData.push(data.lines.slice(i, i + 5));
  const widest = lineData.reduce((w, l) => Math.min(44, Math.max(w, text(l[0]).length)), 8);
  linesBox.style.setProperty("--text-column", `${widest + 1}ch`);
  // printedBefore[i]: the lines the program printed among the first i (the
  // others, of text -1, hold the words of events after its last line).
  const printedBefore = [0];
  for (const l of lineData) printedBefore.push(printedBefore[printedBefore.length - 1] + (l[0] >= 0 ? 1 : 0));
  const chunks = [];
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) if (entry.isIntersecting) fill(entry.target.chunkIndex);
  }, { root: linesBox, rootMargin: "800px 0px" });
  for (let start = 0; start < lineData.length; start += CHUNK) {
    const box = element("div", "chunk");
    box.chunkIndex = chunks.length;
    box.style.height = `${Math.min(CHUNK, lineData.length - start) * 19}px`;
    chunks.push({ box, start, end: Math.min(start + CHUNK, lineData.length), filled: false });
    linesBox.append(box);
    observer.observe(box);
  }
  function fill(index) {
    const chunk = chunks[index];
    if (chunk.filled) return;
    chunk.filled = true;
    const made = document.createDocumentFragment();
    for (let i = chunk.start; i < chunk.end; i++) {
      const row = element("div", "line");
      row.dataset.line = i;
      row.append(element("span", "text", text(lineData[i][0])), element("span", "note", text(lineData[i][1])));
      made.append(row);
    }
    chunk.box.style.height = "";
    chunk.box.append(made);
    markLines(chunk);
  }
  // The lines printed by the step shown, and those of that step: a line
  // is [its text, its notes, the first and last step whose bytes or words
  // it holds, the step of its first byte], in the order of the output.
  function printedBy(n) { // how many lines have their first byte by step n
    let low = 0, high = lineData.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (lineData[middle][4] <= n) low = middle + 1; else high = middle;
    }
    return low;
  }
  function markLines(chunk) {
    if (!chunk.filled) return;
    const rows = chunk.box.children;
    for (let i = chunk.start; i < chunk.end; i++) {
      const row = rows[i - chunk.start], [, , from, to, printed] = lineData[i];
      row.classList.toggle("later", printed > at);
      row.classList.toggle("current", from <= at && at <= to && (from === at || to === at));
    }
  }
  linesBox.addEventListener("click", (event) => {
    const row = event.target.closest(".line");
    if (row) show(lineData[Number(row.dataset.line)][3], false);
  });

  // ---- The timeline: a cursor at the step, a click to go there ----
  const svg = document.querySelector("#timeline svg");
  const x0 = Number(svg.dataset.x0), stepWidth = Number(svg.dataset.stepWidth);
  const cursor = document.createElementNS("http://www.w3.org/2000/svg", "line");
  cursor.setAttribute("id", "cursor");
  cursor.setAttribute("y1", svg.dataset.top);
  cursor.setAttribute("y2", svg.dataset.bottom);
  cursor.setAttribute("stroke", "#e6a800");
  cursor.setAttribute("stroke-width", "2");
  cursor.setAttribute("opacity", "0.85");
  cursor.setAttribute("pointer-events", "none");
  svg.insertBefore(cursor, svg.querySelector("g.legend")); // under every mark and label
  svg.addEventListener("click", (event) => {
    const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(svg.getScreenCTM().inverse());
    show(Math.round((point.x - x0) / stepWidth), true);
  });

  // The timeline's height: the whole picture where the window has room for
  // it above the output and the state, else as many whole lanes as fit
  // (one at least), so that no lane's labels are cut at its bottom edge.
  const timeline = document.getElementById("timeline");
  const laneEdges = svg.dataset.lanes.split(" ").map(Number);
  const BELOW = 260; // kept for the output and the state
  function fitTimeline() {
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    const header = document.querySelector("header").getBoundingClientRect().height;
    const room = Math.max(window.innerHeight - header - BELOW, 0.4 * window.innerHeight);
    const whole = svg.getBoundingClientRect().height;
    let height = whole;
    if (whole > room) {
      const fitting = laneEdges.filter((y) => y * scale <= room);
      height = (fitting.length > 1 ? fitting[fitting.length - 1] : laneEdges[Math.min(1, laneEdges.length - 1)]) * scale;
    }
    timeline.style.height = `${Math.floor(height)}px`; // never a sliver of the next lane
  }
  window.addEventListener("resize", fitTimeline);

  // ---- The state panel ----
  const stateBody = document.getElementById("state-body");
  function renderState() {
    const body = document.createDocumentFragment();
    if (at === data.steps) { // what is left, first
      const end = element("div", "end");
      end.append(element("h3", "", data.closed ? "At the end" : "Where the log ends"));
      for (const words of data.end) end.append(element("p", "", words));
      body.append(end);
    }
    body.append(line("Running", state.running >= 0 ? element("span", "", name(state.running))
                                                   : element("span", "none", "nobody: between two contexts"),
                     "running"));
    body.append(line("Ready queue, oldest first", contextList(state.ready, "empty"), "ready"));
    const locks = data.locks.map((lock, i) => [lock, i]).filter(([lock]) => lock[1] <= at);
    body.append(element("h3", "", "Locks"));
    if (locks.length === 0) body.append(element("p", "none", data.locks.length ? "none yet" : "none"));
    for (const [lock, i] of locks) {
      const holder = state.holders[i];
      const words = element("span");
      words.append(holder >= 0 ? `held by ${name(holder)}` : "free");
      if (state.waiters[i].length > 0) {
        words.append("; waiting, oldest first: ", contextList(state.waiters[i], ""));
      }
      body.append(line(text(lock[0]), words, "lock", text(lock[0])));
    }
    const conditions = data.conditions.map((c, i) => [c, i]).filter(([c]) => c[1] <= at);
    body.append(element("h3", "", "Conditions"));
    if (conditions.length === 0) body.append(element("p", "none", data.conditions.length ? "none yet" : "none"));
    for (const [condition, i] of conditions) {
      const words = element("span");
      if (state.sleepers[i].length > 0) words.append("asleep, oldest first: ", contextList(state.sleepers[i], ""));
      else words.append(element("span", "none", "nobody asleep"));
      body.append(line(text(condition[0]), words, "condition", text(condition[0])));
    }
    body.append(element("h3", "", "Contexts"));
    const changed = new Set(at > 0 ? data.changes[at - 1].filter((c) => c[0] === WORDS).map((c) => c[1]) : []);
    const table = element("table", "contexts");
    const row = (label, words, css) => {
      const tr = element("tr", css);
      tr.append(element("td", "name", label), element("td", "", words));
      table.append(tr);
    };
    const [before, hidden, after] = data.lanes;
    const known = (c) => state.words[c] >= 0;
    for (const c of before.filter(known)) row(name(c), text(state.words[c]), changed.has(c) ? "changed" : "");
    const folded = hidden.filter(known);
    if (folded.length > 0) {
      const counts = new Map();
      for (const c of folded) counts.set(state.words[c], (counts.get(state.words[c]) || 0) + 1);
      const summary = [...counts].sort((a, b) => text(a[0]).localeCompare(text(b[0])))
        .map(([words, count]) => `${count} ${text(words)}`).join(", ");
      row(`${folded.length} more threads`, summary, folded.some((c) => changed.has(c)) ? "changed more" : "more");
    }
    for (const c of after.filter(known)) row(name(c), text(state.words[c]), changed.has(c) ? "changed" : "");
    body.append(table);
    body.append(element("h3", "", "Printed so far"));
    const count = element("p", "", `${printedBefore[printedBy(at)]} of ${printedBefore[lineData.length]} lines`);
    count.dataset.field = "printed";
    body.append(count);
    stateBody.replaceChildren(body);
  }

  // ---- Showing a step ----
  const slider = document.getElementById("slider");
  slider.min = hasEvents ? 1 : 0;
  slider.max = data.steps;
  const position = document.getElementById("position");
  const eventLine = document.getElementById("event");
  const buttons = ["first", "previous", "next", "last"].map((id) => document.getElementById(id));

  function render(scroll) {
    slider.value = at;
    position.textContent = hasEvents ? `step ${first + at} of ${first + data.steps}` : "no events";
    document.getElementById("state-title").textContent =
      hasEvents ? `State after step ${first + at}` : "State";
    eventLine.replaceChildren();
    if (at > 0) {
      const [actor, kind, explanation] = data.events.slice(3 * (at - 1), 3 * at);
      eventLine.append(element("span", "actor", name(actor)), " ", element("span", "kind", `(${text(kind)})`));
      if (explanation >= 0) eventLine.append(": " + text(explanation));
    }
    for (const notes of data.notes) eventLine.append(element("div", "none", notes));
    buttons[0].disabled = buttons[1].disabled = at <= 1;
    buttons[2].disabled = buttons[3].disabled = at >= data.steps;
    cursor.setAttribute("x1", x0 + at * stepWidth);
    cursor.setAttribute("x2", x0 + at * stepWidth);
    for (const chunk of chunks) markLines(chunk);
    renderState();
    if (scroll) scrollToStep();
  }

  // Brings the step's line into view (the first that holds its bytes or
  // words, else the last line printed by then). The timeline shows every
  // step at once.
  function scrollToStep() {
    if (lineData.length === 0) return;
    const last = printedBy(at) - 1;
    let index = -1;
    for (let i = Math.max(last - CHUNK, 0); i < lineData.length && lineData[i][2] <= at; i++) {
      if (at <= lineData[i][3]) { index = i; break; }
    }
    if (index < 0) index = Math.max(last, 0);
    const chunk = chunks[Math.floor(index / CHUNK)];
    fill(chunks.indexOf(chunk));
    const row = chunk.box.children[index - chunk.start];
    const box = linesBox.getBoundingClientRect(), shown = row.getBoundingClientRect();
    if (shown.top < box.top || shown.bottom > box.bottom) row.scrollIntoView({ block: "center" });
  }

  // The address names the step: #step=N (N counts the events from 1) or
  // #step=end.
  function fromAddress() {
    const found = /^#step=(end|[0-9]+)$/.exec(location.hash);
    if (!found) return hasEvents ? 1 : 0;
    return found[1] === "end" ? data.steps : Number(found[1]) - first;
  }
  function show(target, scroll) {
    moveTo(target);
    render(scroll);
    const address = at === data.steps && hasEvents ? "#step=end" : `#step=${first + at}`;
    if (location.hash !== address) history.replaceState(null, "", address);
  }

  buttons[0].addEventListener("click", () => show(1, true));
  buttons[1].addEventListener("click", () => show(at - 1, true));
  buttons[2].addEventListener("click", () => show(at + 1, true));
  buttons[3].addEventListener("click", () => show(data.steps, true));
  slider.addEventListener("input", () => show(Number(slider.value), true));
  document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const moves = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 1, End: data.steps };
    if (event.key in moves) {
      event.preventDefault(); // the slider, focused, would move a second time
      show(moves[event.key], true);
    }
  });
  window.addEventListener("hashchange", () => show(fromAddress(), true));

  fitTimeline();
  show(fromAddress(), true);
  document.documentElement.dataset.ready = "true";
})();

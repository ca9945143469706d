/* The device's own page: both displays live, the keys and the switch, the Mivo timer.
 * Everything goes through the REST API under /api; nothing here is built, the file is served
 * as it stands. */
"use strict";

const API_VERSION = "17.0.0";
const KEY_STORE = "tavrik-access-key";

const DISPLAYS = [
  /* Front: RGB888 in the frame buffer's order (blue, green, red); back: two 4-bit grey pixels
   * a byte, the even one in the low nibble. */
  { id: 0, name: "front", width: 72, height: 16, block: 3, rawSize: 72 * 16 * 3 },
  { id: 1, name: "back", width: 160, height: 80, block: 2, rawSize: 160 * 80 / 2 },
];

const SNAPSHOT_POLL_MS = 1000;
const SCREEN_POLL_MS = 1000;
const RECONNECT_MS = 5000;

/* ---------- decoding, free of the page so the tests can call them ---------- */

/* Undoes the stream's run-length coding: records of a header byte and blocks of `block` bytes;
 * bit 7 set: (header & 0x7F) literal blocks follow; clear: one block follows, repeated `header`
 * times. Returns the bytes, or null for a frame that does not decode to exactly `size` bytes
 * (a cut record, a run past the end, too little): such a frame is dropped, never half drawn. */
function rleDecode(data, block, size) {
  const out = new Uint8Array(size);
  let pos = 0;
  let at = 0;
  while (pos < data.length) {
    const header = data[pos++];
    const count = header & 0x7f;
    if (header & 0x80) {
      const bytes = count * block;
      if (pos + bytes > data.length || at + bytes > size) return null;
      out.set(data.subarray(pos, pos + bytes), at);
      pos += bytes;
      at += bytes;
    } else {
      if (pos + block > data.length || at + count * block > size) return null;
      const unit = data.subarray(pos, pos + block);
      for (let i = 0; i < count; i++, at += block) out.set(unit, at);
      pos += block;
    }
  }
  return at === size ? out : null;
}

function base64Bytes(text) {
  const binary = atob(text.trim());
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/* The RGBA pixels of one raw frame of the display. */
function frameToRgba(display, raw) {
  const count = display.width * display.height;
  const rgba = new Uint8ClampedArray(count * 4);
  for (let i = 0; i < count; i++) {
    if (display.id === 0) {
      rgba[i * 4] = raw[i * 3 + 2];
      rgba[i * 4 + 1] = raw[i * 3 + 1];
      rgba[i * 4 + 2] = raw[i * 3];
    } else {
      const byte = raw[i >> 1];
      const grey = ((i & 1) ? byte >> 4 : byte & 0x0f) * 17;
      rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = grey;
    }
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

/* ---------- the API ---------- */

function accessKey() {
  try { return localStorage.getItem(KEY_STORE) || ""; } catch (e) { return ""; }
}

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/* Set once the device refused the key (403) or locked key attempts out (429): the page stops
 * asking until the user gives a key, since every request with a stale key counts as a wrong one. */
let accessRefused = false;

async function api(path, options = {}) {
  if (accessRefused) throw new ApiError(403, "waiting for the access key");
  const headers = { "X-API-Sem-Ver": API_VERSION, ...(options.headers || {}) };
  const key = accessKey();
  if (key) headers["X-API-Token"] = key;
  const reply = await fetch(path, { ...options, headers, cache: "no-store" });
  const text = await reply.text();
  if (!reply.ok) {
    if (reply.status === 403 || reply.status === 429) {
      accessRefused = true;
      askForKey();
    }
    let message = text.trim();
    try { message = JSON.parse(text).error || message; } catch (e) { /* not JSON */ }
    throw new ApiError(reply.status, `${reply.status} ${message}`);
  }
  return text;
}

/* A WebSocket URL of the API; the upgrade carries the key and version in its query. */
function socketUrl(path) {
  const url = new URL(path, location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  url.searchParams.set("x-api-sem-ver", API_VERSION);
  const key = accessKey();
  if (key) url.searchParams.set("x-api-token", key);
  return url.href;
}

function askForKey() {
  const form = document.getElementById("access");
  if (!form.hidden) return;
  form.hidden = false;
  document.getElementById("access-key").focus();
}

function setupAccess() {
  const form = document.getElementById("access");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const key = document.getElementById("access-key").value.trim();
    try { localStorage.setItem(KEY_STORE, key); } catch (e) { /* private mode: this page only */ }
    location.reload();
  });
}

/* ---------- displays ---------- */

class DisplayView {
  constructor(display) {
    this.display = display;
    this.canvas = document.getElementById(display.name);
    this.feed = document.getElementById(display.name + "-feed");
    this.context = this.canvas.getContext("2d");
    this.frames = 0;
    this.socket = null;
    this.pollTimer = null;
  }

  draw(raw) {
    const { width, height } = this.display;
    this.context.putImageData(new ImageData(frameToRgba(this.display, raw), width, height), 0, 0);
    this.frames++;
    this.canvas.dataset.frames = String(this.frames);
  }

  setFeed(text) {
    this.feed.textContent = text;
  }

  async fetchOnce() {
    const raw = base64Bytes(await api(`/api/screen?display=${this.display.id}`));
    if (raw.length !== this.display.rawSize) throw new Error(`frame of ${raw.length} bytes`);
    this.draw(raw);
  }

  start() {
    this.fetchOnce().catch((e) => this.setFeed(e.message));
    this.connect();
  }

  connect() {
    if (accessRefused) return;
    let streamed = false;
    const socket = new WebSocket(socketUrl("/api/screen/ws"));
    socket.binaryType = "arraybuffer";
    socket.onopen = () => socket.send(JSON.stringify({ display: this.display.id }));
    socket.onmessage = (event) => {
      if (typeof event.data === "string") return; /* acknowledgements of the choice */
      const raw = rleDecode(new Uint8Array(event.data), this.display.block, this.display.rawSize);
      if (!raw) return;
      if (!streamed) {
        streamed = true;
        this.stopPolling();
        this.setFeed("live");
      }
      this.draw(raw);
    };
    socket.onclose = () => {
      this.socket = null;
      /* The stream takes a few clients only; the page goes on with single pictures. */
      this.startPolling();
      setTimeout(() => this.connect(), RECONNECT_MS);
    };
    this.socket = socket;
  }

  startPolling() {
    if (this.pollTimer) return;
    this.setFeed("every second");
    const poll = () => this.fetchOnce().catch((e) => this.setFeed(e.message));
    this.pollTimer = setInterval(poll, SCREEN_POLL_MS);
  }

  stopPolling() {
    clearInterval(this.pollTimer);
    this.pollTimer = null;
  }
}

/* ---------- keys and switch ---------- */

/* The input API names the wheel's two directions crossed: its "up" turns the wheel down and its
 * "down" turns it up. The page's buttons are named for what they do and send the API's name. */
const API_KEY_NAMES = { up: "down", down: "up" };

function apiKeyName(key) {
  return API_KEY_NAMES[key] || key;
}

class InputPanel {
  constructor() {
    this.socket = null;
    this.status = document.getElementById("input-status");
  }

  start() {
    for (const button of document.querySelectorAll(".keys [data-key]")) this.holdable(button);
    for (const button of document.querySelectorAll(".switch [data-key]")) {
      button.addEventListener("click", () => this.moveSwitch(button));
    }
    this.connect();
  }

  connect() {
    if (accessRefused) return;
    const socket = new WebSocket(socketUrl("/api/input"));
    socket.onopen = () => { this.socket = socket; };
    socket.onclose = () => {
      this.socket = null;
      setTimeout(() => this.connect(), RECONNECT_MS);
    };
  }

  send(key, pressed) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify({ [apiKeyName(key)]: pressed ? 1 : 0 }));
    return true;
  }

  /* A key is held as long as the pointer holds it (long presses and repeats work), over the
   * input socket; without the socket, or from the keyboard, a click is one short press. */
  holdable(button) {
    const key = button.dataset.key;
    let held = false;
    const release = () => {
      if (!held) return;
      held = false;
      button.classList.remove("held");
      this.send(key, false);
    };
    button.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || !this.send(key, true)) return;
      held = true;
      button.classList.add("held");
      button.setPointerCapture(event.pointerId);
    });
    button.addEventListener("pointerup", release);
    button.addEventListener("pointercancel", release);
    button.addEventListener("lostpointercapture", release);
    button.addEventListener("click", (event) => {
      if (event.detail === 0 || !this.socket) this.toggle(key);
    });
  }

  async toggle(key) {
    try {
      await api(`/api/input?key=${encodeURIComponent(apiKeyName(key))}`, { method: "POST" });
      this.status.textContent = "";
      return true;
    } catch (e) {
      this.status.textContent = `${key}: ${e.message}`;
      return false;
    }
  }

  /* The device does not tell where its switch stands; the page marks where it last put it. */
  async moveSwitch(button) {
    if (!(await this.toggle(button.dataset.key))) return;
    for (const other of document.querySelectorAll(".switch [data-key]")) {
      other.setAttribute("aria-pressed", String(other === button));
    }
  }
}

/* ---------- Mivo timer ---------- */

const PROFILE_SLOTS = ["mivo", "custom"];

function minutes(ms) {
  return Math.round(ms / 60000);
}

function clock(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function describeProfile(profile) {
  const t = profile.timer_settings;
  if (t.type === "SIMPLE") return `countdown of ${minutes(t.total_time_ms)} min`;
  if (t.type === "INTERVAL") {
    return `${t.interval_work_cycles_count} x ${minutes(t.interval_work_ms)} min work, ` +
      `${minutes(t.interval_rest_ms)} min rest${t.is_autostart_enabled ? ", phases follow by themselves" : ""}`;
  }
  return "no time limit";
}

class TimerPanel {
  constructor() {
    this.snapshot = null;
    this.profiles = {};
    /* The device's clock less this computer's (ms), once a snapshot stamped while the page
     * watched shows it; until then the two clocks are taken as one. A fresh device's clock may
     * be far from ours, and its snapshots carry its time. */
    this.clockOffset = null;
    this.root = document.getElementById("timer");
    this.phase = document.getElementById("timer-phase");
    this.left = document.getElementById("timer-left");
    this.status = document.getElementById("timer-status");
    this.pauseButton = document.getElementById("timer-pause");
    this.skipButton = document.getElementById("timer-skip");
    this.stopButton = document.getElementById("timer-stop");
  }

  start() {
    this.pauseButton.addEventListener("click", () => this.act(() => this.pauseOrResume()));
    this.skipButton.addEventListener("click", () => this.act(() => this.skip()));
    this.stopButton.addEventListener("click", () => this.act(() => this.stop()));
    this.loadProfiles();
    this.poll();
    setInterval(() => this.poll(), SNAPSHOT_POLL_MS);
    setInterval(() => this.render(), 250);
  }

  async act(action) {
    try {
      await action();
      this.status.textContent = "";
    } catch (e) {
      this.status.textContent = e.message;
    }
    await this.poll();
  }

  async poll() {
    try {
      this.observe(JSON.parse(await api("/api/mivo/snapshot")));
    } catch (e) {
      this.status.textContent = e.message;
    }
    this.render();
  }

  /* A snapshot stamped since the last one was taken at most a poll ago, by the device's clock:
   * its stamp less our time is a lower bound of the offset, close to it (the largest of them is
   * the best; a much larger or smaller one means the device's clock was set). */
  observe(shot) {
    const previous = this.snapshot;
    this.snapshot = shot;
    if (!previous || shot.snapshot_timestamp_ms === previous.snapshot_timestamp_ms || !shot.snapshot_timestamp_ms) return;
    const bound = shot.snapshot_timestamp_ms - Date.now();
    if (this.clockOffset === null || Math.abs(bound - this.clockOffset) > 60000) this.clockOffset = bound;
    else this.clockOffset = Math.max(this.clockOffset, bound);
  }

  deviceNow() {
    return Date.now() + (this.clockOffset || 0);
  }

  /* The run as the device last reported it. */
  current() {
    return this.snapshot;
  }

  /* Time left in the current phase now: a running snapshot's figure was taken at its time
   * stamp and has gone on counting since. */
  timeLeft(shot) {
    const s = shot.snapshot;
    const left = s.type === "SIMPLE" ? s.time_left_ms : s.current_interval_time_left_ms;
    if (s.is_paused) return left;
    const age = Math.max(0, this.deviceNow() - shot.snapshot_timestamp_ms);
    return Math.max(0, left - age);
  }

  render() {
    const shot = this.current();
    const running = shot && shot.snapshot.type !== "NOT_STARTED";
    this.pauseButton.disabled = !running;
    this.skipButton.disabled = !running;
    this.stopButton.disabled = !running;
    if (!shot) return;
    const s = shot.snapshot;
    this.root.dataset.type = s.type;
    this.root.dataset.paused = running ? String(s.is_paused) : "";
    this.pauseButton.textContent = running && s.is_paused ? "Resume" : "Pause";
    const paused = running && s.is_paused ? " (paused)" : "";
    if (s.type === "NOT_STARTED") {
      this.phase.textContent = "Not started";
      this.left.textContent = "";
    } else if (s.type === "INFINITE") {
      this.phase.textContent = "Running without a limit" + paused;
      this.left.textContent = "";
    } else if (s.type === "SIMPLE") {
      this.phase.textContent = "Countdown" + paused;
      this.left.textContent = clock(this.timeLeft(shot));
    } else {
      const index = s.current_interval;
      const cycles = s.interval_settings.interval_work_cycles_count;
      const name = index % 2 ? "Rest" : "Work";
      this.phase.textContent = `${name} ${Math.floor(index / 2) + 1} of ${index % 2 ? cycles - 1 : cycles}${paused}`;
      this.left.textContent = clock(this.timeLeft(shot));
    }
  }

  /* A time stamp the device takes as newer than anything it has seen from us. */
  stamp() {
    const last = this.snapshot ? this.snapshot.snapshot_timestamp_ms : 0;
    return Math.max(Math.round(this.deviceNow()), last + 1);
  }

  async put(shot) {
    await api("/api/mivo/snapshot", {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(shot),
    });
  }

  /* The first phase of a run of the profile, counting. */
  async startProfile(slot) {
    const profile = JSON.parse(await api(`/api/mivo/profiles/${slot}`));
    const t = profile.timer_settings;
    const s = { type: t.type, card_id: profile.id, is_paused: false };
    if (t.type === "SIMPLE") s.time_left_ms = t.total_time_ms;
    if (t.type === "INTERVAL") {
      Object.assign(s, {
        current_interval: 0,
        current_interval_time_total_ms: t.interval_work_ms,
        current_interval_time_left_ms: t.interval_work_ms,
        interval_settings: { ...t },
      });
    }
    if (profile.mivo_bar_settings) s.mivo_bar_settings = profile.mivo_bar_settings;
    await this.put({ snapshot: s, snapshot_timestamp_ms: this.stamp() });
  }

  async pauseOrResume() {
    const shot = this.current();
    const s = { ...shot.snapshot, is_paused: !shot.snapshot.is_paused };
    const left = this.timeLeft(shot);
    if (s.type === "SIMPLE") s.time_left_ms = left;
    if (s.type === "INTERVAL") s.current_interval_time_left_ms = left;
    await this.put({ snapshot: s, snapshot_timestamp_ms: this.stamp() });
  }

  /* The next phase from its start, counting; after the last one the run is over. */
  async skip() {
    const s = { ...this.current().snapshot };
    const last = s.type !== "INTERVAL" || s.current_interval + 1 >= 2 * s.interval_settings.interval_work_cycles_count - 1;
    if (last) return this.stop();
    s.current_interval += 1;
    const length = s.current_interval % 2 ? s.interval_settings.interval_rest_ms : s.interval_settings.interval_work_ms;
    s.current_interval_time_total_ms = length;
    s.current_interval_time_left_ms = length;
    s.is_paused = false;
    await this.put({ snapshot: s, snapshot_timestamp_ms: this.stamp() });
  }

  async stop() {
    await this.put({ snapshot: { type: "NOT_STARTED" }, snapshot_timestamp_ms: this.stamp() });
  }

  async loadProfiles() {
    const box = document.getElementById("profiles");
    for (const slot of PROFILE_SLOTS) {
      let form = box.querySelector(`[data-slot="${slot}"]`);
      if (!form) {
        form = document.getElementById("profile-template").content.firstElementChild.cloneNode(true);
        form.dataset.slot = slot;
        box.appendChild(form);
        this.wireProfile(form, slot);
      }
      try {
        this.profiles[slot] = JSON.parse(await api(`/api/mivo/profiles/${slot}`));
        this.fillProfile(form, this.profiles[slot]);
      } catch (e) {
        form.querySelector(".profile-summary").textContent = e.message;
      }
    }
  }

  fillProfile(form, profile) {
    const t = profile.timer_settings;
    form.querySelector(".profile-title").textContent = profile.title || "(untitled)";
    form.querySelector(".profile-summary").textContent = describeProfile(profile);
    form.dataset.type = t.type;
    const e = form.elements;
    e.type.value = t.type;
    e.total.value = t.type === "SIMPLE" ? minutes(t.total_time_ms) : 25;
    e.work.value = t.type === "INTERVAL" ? minutes(t.interval_work_ms) : 25;
    e.rest.value = t.type === "INTERVAL" ? minutes(t.interval_rest_ms) : 5;
    e.cycles.value = t.type === "INTERVAL" ? t.interval_work_cycles_count : 4;
    e.autostart.checked = t.type === "INTERVAL" && t.is_autostart_enabled;
  }

  wireProfile(form, slot) {
    form.querySelector(".profile-start").addEventListener("click", () => this.act(() => this.startProfile(slot)));
    form.elements.type.addEventListener("change", () => { form.dataset.type = form.elements.type.value; });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.act(() => this.saveProfile(form, slot));
    });
  }

  /* The stored profile with the form's timer settings; the device keeps the newer of two. */
  async saveProfile(form, slot) {
    const stored = this.profiles[slot];
    if (!stored) throw new Error("the profile was not read");
    const e = form.elements;
    const ms = (input) => Math.round(Number(input.value) * 60000);
    let timer = { type: e.type.value };
    if (timer.type === "SIMPLE") timer.total_time_ms = ms(e.total);
    if (timer.type === "INTERVAL") {
      timer = { ...timer, interval_work_ms: ms(e.work), interval_rest_ms: ms(e.rest),
        interval_work_cycles_count: Math.round(Number(e.cycles.value)), is_autostart_enabled: e.autostart.checked };
    }
    const profile = { ...stored, timer_settings: timer,
      profile_timestamp_ms: Math.max(Math.round(this.deviceNow()), stored.profile_timestamp_ms + 1) };
    await api(`/api/mivo/profiles/${slot}`, {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(profile),
    });
    /* The device checks the profile after it has answered; what it kept shows on reading. */
    await this.loadProfiles();
  }
}

/* ---------- start ---------- */

function start() {
  setupAccess();
  api("/api/version").then((text) => {
    document.getElementById("version").textContent = "API version: " + JSON.parse(text).api_semver;
  }).catch(() => {});
  for (const display of DISPLAYS) new DisplayView(display).start();
  new InputPanel().start();
  new TimerPanel().start();
}

if (typeof document !== "undefined") document.addEventListener("DOMContentLoaded", start);

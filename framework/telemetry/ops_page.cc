#include "framework/telemetry/ops_page.h"

#include <string_view>

#include "framework/core/json_string.h"

namespace framework::telemetry {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

void AppendLines(std::string& out, const std::string& path, const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "history") continue;
      AppendLines(out, path.empty() ? key : path + "." + key, member);
    }
    return;
  }
  if (value.is_array()) {
    if (value.empty()) out += path + ": none\n";
    for (size_t i = 0; i < value.size(); ++i) {
      AppendLines(out, path + "[" + std::to_string(i) + "]", value[i]);
    }
    return;
  }
  out += path + ": " + (value.is_string() ? ToValidUtf8(value.get<std::string>()) : value.dump()) +
         "\n";
}

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>action-log operations</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#1d2330;background:#f6f7f9}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:18px 0 6px}
#status{color:#555}#status.stale{color:#b00020;font-weight:bold}
table{border-collapse:collapse;background:#fff;box-shadow:0 1px 2px #0002;margin-bottom:8px}
th,td{padding:4px 10px;border-bottom:1px solid #e3e6ea;text-align:left;vertical-align:middle}
th{background:#eef1f5;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums}
.ok{color:#18794e}.bad{color:#b00020;font-weight:bold}.warn{color:#a35200}
svg{display:block}svg polyline{fill:none;stroke-width:1.5}
.live{display:none}.scripted .live{display:block}.scripted #text{display:none}
pre{background:#fff;padding:8px;overflow:auto}
</style></head>
<body>
<h1>action-log operations</h1>
<div id="status">state as served</div>
<pre id="text">)html";

constexpr std::string_view kBody = R"html(</pre>
<div class="live">
<h2>Methods</h2>
<table id="methods"><thead><tr><th>method</th><th>calls/s</th><th>p50 ms</th><th>p90 ms</th>
<th>p99 ms</th><th>errors (1 min)</th><th>by code</th><th>breaker</th><th>refusals 10 s / all</th>
<th>calls/s, 5 min</th><th>p99 ms, 5 min</th></tr></thead><tbody></tbody></table>
<h2>Server</h2>
<table id="server"><tbody></tbody></table>
<h2>Slow calls (last 20)</h2>
<table id="slow"><thead><tr><th>time (UTC)</th><th>method</th><th>duration ms</th><th>trace id</th>
</tr></thead><tbody></tbody></table>
<h2>Alert reports</h2>
<table id="alerts"><thead><tr><th>time</th><th>sent</th><th>message</th></tr></thead><tbody></tbody>
</table>
</div>
<script>
"use strict";
const statePath = )html";

constexpr std::string_view kScript = R"js(;
document.body.classList.add("scripted");
const titles = {cpu: "CPU (thousandths)", shedder: "load shedder", handlers: "handler threads",
  sql_pools: "SQL pools", remote_exchanges: "remote log exchanges", redis: "Redis",
  etcd: "etcd", trace_export: "trace export"};
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function summary(value) {
  if (value === null || typeof value !== "object") return String(value);
  if (Array.isArray(value)) return value.length ? value.map(summary).join("; ") : "none";
  return Object.entries(value).map(([k, v]) => k + ": " + summary(v)).join(", ");
}
function chart(values, color) {
  const ns = "http://www.w3.org/2000/svg", w = 150, h = 28;
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("width", w); svg.setAttribute("height", h);
  const nums = values.map(v => (typeof v === "number" ? v : 0));
  const top = Math.max(1e-9, ...nums);
  const line = document.createElementNS(ns, "polyline");
  line.setAttribute("points", nums.map((v, i) =>
    (i * w / Math.max(1, nums.length - 1)).toFixed(1) + "," + (h - 1 - v / top * (h - 2)).toFixed(1)
  ).join(" "));
  line.setAttribute("stroke", color);
  svg.appendChild(line);
  const title = document.createElementNS(ns, "title");
  title.textContent = "peak " + Math.max(...nums);
  svg.appendChild(title);
  return svg;
}
function fill(id, rows, build) {
  const body = document.querySelector("#" + id + " tbody");
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    build(tr, row);
    body.appendChild(tr);
  }
}
function render(state) {
  fill("methods", state.methods, (tr, m) => {
    tr.dataset.method = m.method;
    cell(tr, m.method);
    cell(tr, m.calls_per_second.toFixed(1), "num rate");
    cell(tr, m.p50_ms, "num"); cell(tr, m.p90_ms, "num"); cell(tr, m.p99_ms, "num");
    cell(tr, (m.error_rate * 100).toFixed(1) + " %", "num " + (m.error_rate > 0 ? "bad" : "ok"));
    cell(tr, summary(m.errors_by_code) || "none");
    const b = m.breaker;
    const refusing = b && b.refusal_ratio > 0 ? " (" + (b.refusal_ratio * 100).toFixed(0) +
      " % refused)" : "";
    cell(tr, b ? b.state + refusing : "off", "breaker " + (b && b.state !== "closed" ? "bad" : "ok"));
    cell(tr, b ? b.recent_refusals + " / " + b.refusals : "-", "num");
    cell(tr, "").appendChild(chart(m.history.calls, "#2563eb"));
    cell(tr, "").appendChild(chart(m.history.p99_ms, "#c2410c"));
  });
  fill("server", Object.entries(state.server), (tr, [name, value]) => {
    tr.dataset.member = name;
    const th = document.createElement("th");
    th.textContent = titles[name] || name;
    tr.appendChild(th);
    const busy = name === "shedder" && value && value.shedding;
    cell(tr, summary(value), busy ? "bad" : "");
  });
  fill("slow", state.slow_calls, (tr, c) => {
    cell(tr, c.time); cell(tr, c.method); cell(tr, c.duration_ms, "num"); cell(tr, c.trace_id);
  });
  fill("alerts", state.alerts, (tr, a) => {
    cell(tr, a.time); cell(tr, a.sent ? "sent" : "dropped"); cell(tr, a.message);
  });
  const status = document.getElementById("status");
  status.className = "";
  status.textContent = "updated " + state.time + " UTC, up " + state.uptime_seconds + " s, CPU " +
    state.server.cpu + " thousandths";
}
async function refresh() {
  try {
    const answer = await fetch(statePath, {cache: "no-store"});
    if (!answer.ok) throw new Error("status " + answer.status);
    render(await answer.json());
  } catch (e) {
    const status = document.getElementById("status");
    status.className = "stale";
    status.textContent = "no answer from " + statePath + " (" + e.message + "); figures are stale";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body></html>
)js";

}  // namespace

std::string OpsStateText(const nlohmann::json& state) {
  std::string text;
  AppendLines(text, "", state);
  return text;
}

std::string OpsPage(const nlohmann::json& state, const std::string& state_path) {
  std::string page(kHead);
  AppendEscaped(page, OpsStateText(state));
  page += kBody;
  // Inside a script, a JSON string may still not close the element: "</" is written escaped.
  std::string path = nlohmann::json(state_path).dump();
  for (size_t at = path.find("</"); at != std::string::npos; at = path.find("</", at)) {
    path.replace(at, 2, "<\\/");
  }
  page += path;
  page += kScript;
  return page;
}

}  // namespace framework::telemetry

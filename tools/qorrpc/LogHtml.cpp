/*
 * Builds a single HTML page around a JSON traffic log and writes it to disk. The C++ side only
 * assembles text: it hashes the fixed script for the page's policy, escapes the title and the
 * data, and joins style, markup, data and script in that order. The figures are worked out in the
 * browser, where the script parses the embedded JSON, filters the calls and redraws counts,
 * timeline, histograms and table on each input in the filter box. The markup, the style and the
 * script share element ids, class names and colours, so a change to one of them usually needs the
 * same change in the others.
 */
#include "LogHtml.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qorrpc {

namespace {

// The class names here are used both by the markup in LogHtmlPage and by elements the script
// creates, such as "hist", "axis-text" and "lane-label", so rename them in all places together.
// The SVG shapes take their colours from the script's COLORS table instead, and the legend repeats
// those values in its own style attributes. The text goes into a style element unescaped, so it
// must not contain a closing style tag.
constexpr const char* kStyle = R"CSS(
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px 20px; color: #1a202c; background: #fff; }
h1 { font-size: 18px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 22px 0 6px; }
.sub { color: #4a5568; margin-bottom: 10px; }
.counts span { display: inline-block; margin-right: 16px; }
.counts b { font-size: 15px; }
#filter { width: 420px; padding: 4px 6px; font: inherit; margin: 8px 0; }
.legend span { margin-right: 14px; }
.sw { display: inline-block; width: 18px; height: 3px; vertical-align: middle; margin-right: 4px; }
#timeline { border: 1px solid #e2e8f0; overflow-x: auto; }
svg text { font: 11px system-ui, sans-serif; }
.lane-label { fill: #2d3748; }
.axis { stroke: #a0aec0; }
.axis-text { fill: #718096; }
.note { color: #b7791f; }
.hist { display: inline-block; margin: 0 18px 14px 0; vertical-align: top; }
.hist .name { font-weight: 600; }
table { border-collapse: collapse; font-size: 12px; }
td, th { padding: 2px 8px; border-bottom: 1px solid #edf2f7; text-align: left; vertical-align: top; }
td.err { color: #c53030; }
td.mono, .mono { font-family: ui-monospace, monospace; }
)CSS";

// Everything the page shows is computed here from the data, so the page's figures are checked
// against the text summary of `qorrpc log` by the same rule.
constexpr const char* kScript = R"JS(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('qor-data').textContent);
  var SVG = 'http://www.w3.org/2000/svg';
  var MAX_DRAWN = 4000, MAX_ROWS = 500;
  var COLORS = { ok: '#2b6cb0', err: '#c53030', stream: '#dd6b20', note: '#2f855a', push: '#805ad5',
                 none: '#a0aec0', event: '#718096' };
  function $(id) { return document.getElementById(id); }
  function svg(tag, attrs, text) {
    var n = document.createElementNS(SVG, tag);
    for (var k in attrs) n.setAttribute(k, attrs[k]);
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function html(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function fmt(ms) {
    if (ms < 1000) return ms + ' ms';
    if (ms < 60000) return (ms / 1000).toFixed(ms < 10000 ? 2 : 1) + ' s';
    return (ms / 60000).toFixed(1) + ' min';
  }
  function hasError(c) { return c.r.some(function (r) { return r[1] === 1; }); }
  function lastTime(c) { return c.r.length ? c.r[c.r.length - 1][0] : c.t; }
  function outcome(r) { return r[1] ? 'error ' + r[2] + ': ' + r[3] : r[3]; }
  function endpointLabel(c) { return data.endpoints[c.e] ? data.endpoints[c.e].label : '?'; }
  function searchText(c) {
    return [c.m, endpointLabel(c), c.s >= 0 ? 's' + c.s : '', c.k, c.ev, hasError(c) ? 'error' : '']
        .join(' ').toLowerCase();
  }
  data.calls.forEach(function (c) { c.q = searchText(c); });

  function filtered() {
    var words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    return data.calls.filter(function (c) {
      return words.every(function (w) { return c.q.indexOf(w) >= 0; });
    });
  }

  function counts(calls) {
    var n = { entries: calls.length, requests: 0, errors: 0, unanswered: 0, streams: 0, notifications: 0, pushes: 0 };
    calls.forEach(function (c) {
      if (c.k === 'request') {
        n.requests++;
        if (!c.r.length) n.unanswered++;
        else if (c.r[0][1]) n.errors++;
      } else if (c.k === 'stream') n.streams++;
      else if (c.k === 'notify') n.notifications++;
      else if (c.k === 'push') n.pushes++;
    });
    return n;
  }

  function showCounts(n) {
    Object.keys(n).forEach(function (k) { $('count-' + k).textContent = String(n[k]); });
  }

  function lanesOf(calls) {
    var lanes = [], index = {};
    calls.forEach(function (c) {
      var key = c.e + ':' + c.s;
      if (!(key in index)) {
        index[key] = lanes.length;
        lanes.push(endpointLabel(c) + (c.s >= 0 ? '  s' + c.s : '  (endpoint)'));
      }
      c.lane = index[key];
    });
    return lanes;
  }

  function niceStep(span, ticks) {
    var raw = span / ticks, p = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1))));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) if (raw <= steps[i] * p) return steps[i] * p;
    return 10 * p;
  }

  function drawTimeline(calls) {
    var box = $('timeline');
    box.replaceChildren();
    var drawn = calls.slice(0, MAX_DRAWN);
    $('drawn-note').textContent = calls.length > drawn.length
        ? 'The timeline draws the first ' + drawn.length + ' of ' + calls.length +
          ' matching entries; narrow them with the filter.' : '';
    if (!drawn.length) { box.appendChild(html('div', 'sub', 'No entry matches.')); return; }
    var lanes = lanesOf(drawn);
    var t0 = Infinity, t1 = -Infinity;
    drawn.forEach(function (c) { t0 = Math.min(t0, c.t); t1 = Math.max(t1, lastTime(c)); });
    var span = Math.max(t1 - t0, 1);
    var left = 230, right = 30, top = 26, laneH = 30;
    var width = Math.max(900, box.clientWidth - 2);
    var height = top + lanes.length * laneH + 10;
    var plot = width - left - right;
    function x(t) { return left + (t - t0) / span * plot; }
    function y(lane) { return top + lane * laneH + laneH / 2; }
    var root = svg('svg', { width: width, height: height, id: 'timeline-svg', role: 'img' });
    root.appendChild(svg('title', {}, 'Traffic timeline'));
    var defs = svg('defs', {});
    ['ok', 'err', 'stream'].forEach(function (k) {
      var m = svg('marker', { id: 'arrow-' + k, viewBox: '0 0 10 10', refX: 9, refY: 5, markerWidth: 7,
                              markerHeight: 7, orient: 'auto-start-reverse' });
      m.appendChild(svg('path', { d: 'M0,0 L10,5 L0,10 z', fill: COLORS[k] }));
      defs.appendChild(m);
    });
    root.appendChild(defs);
    var step = niceStep(span, 8);
    for (var t = 0; t <= span; t += step) {
      root.appendChild(svg('line', { x1: x(t0 + t), x2: x(t0 + t), y1: top - 6, y2: height - 6, class: 'axis',
                                     'stroke-dasharray': '2,4' }));
      root.appendChild(svg('text', { x: x(t0 + t), y: 14, 'text-anchor': 'middle', class: 'axis-text' }, '+' + fmt(t)));
    }
    lanes.forEach(function (name, i) {
      root.appendChild(svg('line', { x1: left, x2: width - right, y1: y(i), y2: y(i), stroke: '#edf2f7' }));
      root.appendChild(svg('text', { x: 8, y: y(i) + 4, class: 'lane-label' }, name));
    });
    drawn.forEach(function (c) {
      var g = svg('g', { class: 'entry kind-' + c.k });
      var cy = y(c.lane), cx = x(c.t), tip = [c.k, c.id !== null ? '#' + c.id : '', c.m, c.p].join(' ').trim();
      if (c.k === 'request' || c.k === 'stream') {
        if (!c.r.length) {
          g.appendChild(svg('line', { x1: cx, x2: width - right, y1: cy, y2: cy, stroke: COLORS.none,
                                      'stroke-dasharray': '4,3', 'stroke-width': 2 }));
          tip += '\nno response';
        } else {
          var kind = c.k === 'stream' ? 'stream' : (c.r[0][1] ? 'err' : 'ok');
          var end = Math.max(x(lastTime(c)), cx + 5);
          g.setAttribute('class', g.getAttribute('class') + (kind === 'err' ? ' error' : ''));
          g.appendChild(svg('line', { x1: cx, x2: end, y1: cy, y2: cy, stroke: COLORS[kind], 'stroke-width': 2,
                                      'marker-end': 'url(#arrow-' + kind + ')' }));
          if (c.k === 'stream') {
            c.r.forEach(function (r) {
              g.appendChild(svg('line', { x1: x(r[0]), x2: x(r[0]), y1: cy - 5, y2: cy + 5,
                                          stroke: r[1] ? COLORS.err : COLORS.stream, 'stroke-width': 2 }));
            });
            tip += '\n' + c.r.length + ' response(s), last after ' + fmt(lastTime(c) - c.t);
          } else {
            tip += '\n-> ' + outcome(c.r[0]) + '\n' + fmt(c.r[0][0] - c.t);
          }
          if (end - cx > 44) {
            g.appendChild(svg('text', { x: (cx + end) / 2, y: cy - 5, 'text-anchor': 'middle',
                                        fill: COLORS[kind] }, fmt(lastTime(c) - c.t)));
          }
        }
      } else if (c.k === 'notify') {
        g.appendChild(svg('circle', { cx: cx, cy: cy, r: 4, fill: COLORS.note }));
      } else if (c.k === 'push') {
        g.appendChild(svg('path', { d: 'M' + (cx - 5) + ',' + (cy + 5) + ' L' + cx + ',' + (cy - 6) + ' L' +
                                       (cx + 5) + ',' + (cy + 5) + ' z', fill: COLORS.push }));
      } else if (c.k === 'response') {
        g.appendChild(svg('path', { d: 'M' + (cx - 4) + ',' + (cy - 4) + ' l8,8 m0,-8 l-8,8', stroke: COLORS.err,
                                    'stroke-width': 2 }));
        tip += '\nno matching request: ' + (c.r.length ? outcome(c.r[0]) : '');
      } else {
        g.appendChild(svg('rect', { x: cx - 4, y: cy - 4, width: 8, height: 8, fill: COLORS.event,
                                    transform: 'rotate(45 ' + cx + ' ' + cy + ')' }));
        tip = c.ev;
      }
      g.appendChild(svg('title', {}, tip));
      root.appendChild(g);
    });
    box.appendChild(root);
  }

  function bucketOf(ms) { return ms <= 0 ? 0 : Math.floor(Math.log2(ms)) + 1; }
  function bucketName(b) {
    if (b === 0) return '0';
    var lo = Math.pow(2, b - 1), hi = Math.pow(2, b) - 1;
    return lo === hi ? String(lo) : lo + '-' + hi;
  }

  function drawHistograms(calls) {
    var box = $('histograms');
    box.replaceChildren();
    var by = {};
    calls.forEach(function (c) {
      if (c.k !== 'request' || !c.r.length) return;
      (by[c.m] = by[c.m] || []).push(c.r[0][0] - c.t);
    });
    var methods = Object.keys(by).sort();
    if (!methods.length) { box.appendChild(html('div', 'sub', 'No answered request matches.')); return; }
    methods.forEach(function (m) {
      var v = by[m].sort(function (a, b) { return a - b; });
      var q = function (p) { return v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))]; };
      var hist = [], maxB = bucketOf(v[v.length - 1]);
      for (var b = 0; b <= maxB; b++) hist.push(0);
      v.forEach(function (ms) { hist[bucketOf(ms)]++; });
      var peak = Math.max.apply(null, hist);
      var div = html('div', 'hist');
      div.setAttribute('data-method', m);
      div.appendChild(html('div', 'name mono', m));
      div.appendChild(html('div', 'sub', v.length + ' answered; p50 ' + fmt(q(0.5)) + ', p90 ' + fmt(q(0.9)) +
                                          ', max ' + fmt(v[v.length - 1])));
      var bw = 26, h = 70, s = svg('svg', { width: hist.length * bw + 10, height: h + 30 });
      hist.forEach(function (n, i) {
        var bh = n ? Math.max(2, n / peak * h) : 0;
        var r = svg('rect', { x: 5 + i * bw, y: 5 + h - bh, width: bw - 4, height: bh, fill: COLORS.ok });
        r.appendChild(svg('title', {}, bucketName(i) + ' ms: ' + n));
        s.appendChild(r);
        s.appendChild(svg('text', { x: 5 + i * bw + (bw - 4) / 2, y: h + 18, 'text-anchor': 'middle',
                                    class: 'axis-text' }, bucketName(i)));
      });
      div.appendChild(s);
      box.appendChild(div);
    });
    box.appendChild(html('div', 'sub', 'Latency buckets in milliseconds (the log has millisecond resolution).'));
  }

  function drawTable(calls) {
    var body = $('entries');
    body.replaceChildren();
    calls.slice(0, MAX_ROWS).forEach(function (c) {
      var tr = html('tr');
      var first = c.r.length ? c.r[0] : null;
      var cells = ['+' + fmt(c.t), endpointLabel(c), c.s >= 0 ? 's' + c.s : '-', c.k === 'event' ? c.ev : c.k,
                   c.id !== null ? '#' + c.id : '', c.m + (c.p ? ' ' + c.p : ''),
                   first ? outcome(first) + (c.r.length > 1 ? ' (+' + (c.r.length - 1) + ')' : '')
                         : (c.k === 'request' || c.k === 'stream' ? 'no response' : ''),
                   first && c.k !== 'response' ? fmt(lastTime(c) - c.t) : ''];
      cells.forEach(function (text, i) {
        var td = html('td', i === 5 || i === 6 ? 'mono' : '', text);
        if (i === 6 && hasError(c)) td.className += ' err';
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    $('rows-note').textContent = calls.length > MAX_ROWS ? 'The table lists the first ' + MAX_ROWS + ' of ' +
                                                           calls.length + ' matching entries.' : '';
  }

  function render() {
    var calls = filtered();
    showCounts(counts(calls));
    drawTimeline(calls);
    drawHistograms(calls);
    drawTable(calls);
  }

  $('filter').addEventListener('input', render);
  render();
  document.body.setAttribute('data-ready', '1');
})();
)JS";

// Encodes bytes on one line with '=' padding, the form a policy hash needs. Each started group of
// 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a terminating NUL, hence the extra
// 1. A 32-byte digest gives (32 + 2) / 3 = 11 groups, so 44 characters and a buffer of 45.
std::string Base64(const unsigned char* bytes, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  // The return value counts the characters without the NUL, 44 for a 32-byte digest.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, size);
  // Cuts off the NUL, which would otherwise end up inside the policy text. A size of 0 gives an
  // empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The policy names the page's one script by its hash, so nothing a log could smuggle in runs.
std::string ScriptHash(const std::string& script) {
  // EVP_MAX_MD_SIZE fits the largest digest the library produces; size then tells how many of
  // these bytes SHA-256 filled, which is 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // When hashing fails, the empty result leaves the policy without a hash that matches the script.
  // The browser then refuses to run it, and the page shows only its static markup with zero
  // counts.
  if (!EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr)) return {};
  // The prefix names the algorithm, as the policy syntax requires. The single quotes around the
  // whole expression are added by LogHtmlPage.
  return "sha256-" + Base64(digest, static_cast<int>(size));
}

// Inside a script element only "</script" or "<!--" could end or change it; JSON has '<', '>'
// and '&' only inside strings, where their escapes mean the same.
std::string ForScriptElement(const std::string& json) {
  // Works byte by byte without parsing the JSON, so the input must already be valid JSON. Bytes of
  // multi-byte UTF-8 characters never equal the three ASCII characters replaced here and pass
  // through unchanged.
  std::string out;
  // Each replaced character grows from 1 byte to 6, so a sixteenth of spare room absorbs a few of
  // them; the string still grows by itself when there are more.
  out.reserve(json.size() + json.size() / 16);
  for (char ch : json) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

// Makes text fit for element content and for attribute values in double quotes; a single quote is
// left as it is, so do not use the result inside a single-quoted attribute. One pass over the
// input means the '&' of an entity just written is not escaped again: a<b & c becomes a&lt;b &amp;
// c.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// The heading comes from the title argument; the script reads only "endpoints" and "calls" from
// the JSON. Each call needs an "r" array, empty when nothing answered, and an "id" that is null
// rather than left out, because the script tests for exactly that. An endpoint index without an
// entry is shown as "?". For example, a request with t 1000 and r [[1250,0,0,"7"]] has a latency
// of 250 ms and lands in the histogram bucket 128-255.
std::string LogHtmlPage(const std::string& dataJSON, const std::string& title) {
  // One copy serves both the hash and the script element, so the two cannot drift apart when the
  // script is edited. In its counts a request is either unanswered (empty "r") or judged by its
  // first response alone; error responses of a stream do not add to the errors figure, though the
  // filter word "error" finds them. Counts and histograms cover every matching call, while the
  // timeline stops at 4000 and the table at 500.
  const std::string script = kScript;
  std::string page;
  // Room for the data plus an allowance for the fixed parts; escaping can make the data longer
  // than this, and then the string simply reallocates.
  page.reserve(dataJSON.size() + 16384);
  // The charset comes first because browsers look for it only near the start of the document.
  // Title and data are copied without conversion, so callers must pass UTF-8.
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // A policy given in a meta element governs only what follows it, so it has to stand before the
  // style and the scripts. 'unsafe-inline' is needed for the style element and for the style
  // attributes in the legend. Base64 uses no quotes, so the hash fits into the attribute without
  // escaping.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "script-src '" + ScriptHash(script) + "'\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The title is escaped because it lands in markup, while the style is a constant of this program
  // and goes in as it stands.
  page += "<title>" + HtmlEscape(title) + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  page += "<h1>" + HtmlEscape(title) + "</h1>\n";
  // The script finds these elements by id. Each key of its counts object needs an element named
  // "count-" plus that key: without one the lookup gives null, and the first render stops with an
  // exception. The eight column headings must keep the order of the cells array in drawTable,
  // which also picks the monospace and error styling by position (5 is the call, 6 the answer).
  page +=
      "<div class=\"counts\" id=\"counts\">"
      "<span><b id=\"count-requests\">0</b> requests</span>"
      "<span><b id=\"count-errors\">0</b> errors</span>"
      "<span><b id=\"count-unanswered\">0</b> without response</span>"
      "<span><b id=\"count-streams\">0</b> streams</span>"
      "<span><b id=\"count-notifications\">0</b> notifications</span>"
      "<span><b id=\"count-pushes\">0</b> pushes</span>"
      "<span><b id=\"count-entries\">0</b> entries</span></div>\n"
      "<input id=\"filter\" type=\"search\" placeholder=\"filter: method, endpoint, s3, request, push, error ... "
      "(every word must match)\" aria-label=\"filter\">\n"
      "<div class=\"legend\">"
      "<span><i class=\"sw\" style=\"background:#2b6cb0\"></i>request and its answer</span>"
      "<span><i class=\"sw\" style=\"background:#c53030\"></i>error</span>"
      "<span><i class=\"sw\" style=\"background:#dd6b20\"></i>stream (ticks: responses)</span>"
      "<span><i class=\"sw\" style=\"background:#a0aec0\"></i>no response</span>"
      "<span style=\"color:#2f855a\">&#9679; notification</span>"
      "<span style=\"color:#805ad5\">&#9650; push</span>"
      "<span style=\"color:#718096\">&#9670; endpoint event</span></div>\n"
      "<h2>Timeline</h2><div class=\"note\" id=\"drawn-note\"></div><div id=\"timeline\"></div>\n"
      "<h2>Latency per method</h2><div id=\"histograms\"></div>\n"
      "<h2>Entries</h2><div class=\"note\" id=\"rows-note\"></div>\n"
      "<table><thead><tr><th>time</th><th>endpoint</th><th>session</th><th>kind</th><th>id</th><th>call</th>"
      "<th>answer</th><th>latency</th></tr></thead><tbody id=\"entries\"></tbody></table>\n";
  // The JSON type makes the browser keep this element as plain text instead of running it, so it
  // needs no hash of its own. It must come before the page's script, which reads it by id as soon
  // as it starts.
  page += "<script type=\"application/json\" id=\"qor-data\">" + ForScriptElement(dataJSON) + "</script>\n";
  // Nothing may be added between the tags, not even a newline, because the browser hashes exactly
  // the text between them and compares it with the policy. The script stands last because it looks
  // up its elements at once, without waiting for a load event. It must never contain "</script",
  // which would end the element early.
  page += "<script>" + script + "</script>\n</body>\n</html>\n";
  return page;
}

// Overwrites an existing file at path. error is set only when the result is false; after a failed
// write the file may hold just part of the page, so callers should not use it.
bool WriteLogHtml(const std::string& path, const std::string& dataJSON, const std::string& title,
                  std::string& error) {
  // The page is complete in memory before the file is opened, so an exception while building it
  // leaves an existing file untouched.
  const std::string page = LogHtmlPage(dataJSON, title);
  // Binary mode writes the bytes exactly as they were built, without newline translation.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  // A short count means the write failed. A full count only says that stdio took the bytes, some
  // of which may still wait in its buffer.
  const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
  // Kept now because the fclose below may overwrite errno before the message is made.
  const int saved = errno;
  // fclose stands first in the condition so that it runs, and releases the handle, even after a
  // failed write. Its own result matters too: it flushes the buffer, so a full disk may show up
  // only here.
  if (std::fclose(f) != 0 || !written) {
    // Reports the earliest failure: the saved value when fwrite fell short, otherwise the errno
    // that fclose has just set.
    error = "cannot write '" + path + "': " + std::strerror(written ? errno : saved);
    return false;
  }
  return true;
}

}  // namespace qorrpc

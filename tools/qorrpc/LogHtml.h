// qorrpc log --html: one self-contained page (no network fetches) that draws a traffic log's
// timeline: sessions as lanes, requests as arrows from call to answer, errors in red, pushes and
// streams marked, a latency histogram per method and a filter box.
//
// Log texts come from peers, so the page treats every one of them as hostile: the data travels
// as JSON inside a non-executed script element (with '<', '>' and '&' escaped), the page's own
// script puts text into the document only through textContent, and a Content-Security-Policy
// lets nothing run but that one script (by its hash) and nothing load from anywhere.
#pragma once
#include <string>

namespace qorrpc {

// The page for the given data: a JSON object {"title", "start", "endpoints": [{"label",
// "role"}], "calls": [{"k" kind (request, stream, notify, push, response without
// request, event), "t" ms from the first entry, "e" endpoint index, "s" session
// or -1, "id", "m" method, "p" params text, "ev" event, "r": [[t, error 0/1, code, text]]}]}.
std::string LogHtmlPage(const std::string& dataJSON, const std::string& title);

// Writes LogHtmlPage to path; false and error when the file cannot be written.
bool WriteLogHtml(const std::string& path, const std::string& dataJSON, const std::string& title,
                  std::string& error);

}  // namespace qorrpc

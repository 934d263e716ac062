#include "kbxdump/output/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "kbxdump/common/streams.h"
#include "kbxdump/common/text.h"
#include "kbxdump/source/source_check.h"
#include "platform/platform.h"

namespace pelkon::kbxdump {

namespace fs = std::filesystem;

namespace {

// Threads that flush a finished report's files together.
constexpr std::size_t kFlushThreads = 8;

const char kGenerator[] = "<meta name=\"generator\" content=\"kbxdump report\">";

// Every column fits a window 1,400 pixels wide: paths, instruments and
// problems wrap, numbers do not.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;font-size:14px;width:100%}"
    "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    "th{background:#eee;cursor:pointer;user-select:none;white-space:nowrap}"
    "th.num{text-align:right}"
    "th[aria-sort=ascending]::after{content:\" \\25B2\"}"
    "th[aria-sort=descending]::after{content:\" \\25BC\"}"
    "td{overflow-wrap:anywhere}"
    "td.num,td.word{white-space:nowrap}"
    "td.num{text-align:right}"
    "td.path{max-width:18em}"
    "td.list{min-width:12em;max-width:22em}"
    "tr.failed td{background:#fde8e8}"
    "td.bad{color:#b00000;font-weight:bold}";

// Sorts the table by the column whose head is clicked, by each cell's
// data-sort value (numbers as numbers when every known value is one), again
// to reverse; cells without a value stay last either way.
const char kScript[] =
    "(function(){"
    "var table=document.querySelector('table');"
    "var heads=table.tHead.rows[0].cells;"
    "function key(row,i){var c=row.cells[i];return c.hasAttribute('data-sort')?c.getAttribute('data-sort'):c.textContent;}"
    "function sortBy(i){"
    "var body=table.tBodies[0];var rows=Array.prototype.slice.call(body.rows);"
    "var up=heads[i].getAttribute('aria-sort')!=='ascending';"
    "var numeric=rows.every(function(r){var k=key(r,i);return k===''||!isNaN(Number(k));});"
    "rows.sort(function(a,b){var x=key(a,i),y=key(b,i);"
    "if(x===''||y==='')return (x==='')-(y==='');"
    "var d=numeric?Number(x)-Number(y):(x<y?-1:x>y?1:0);return up?d:-d;});"
    "rows.forEach(function(r){body.appendChild(r);});"
    "for(var j=0;j<heads.length;++j)heads[j].removeAttribute('aria-sort');"
    "heads[i].setAttribute('aria-sort',up?'ascending':'descending');}"
    "for(var i=0;i<heads.length;++i){(function(i){heads[i].addEventListener('click',function(){sortBy(i);});})(i);}"
    "})();";

std::string attribute(const std::string& text) {
    return markupText(text);
}

// A cell of `kind` ("num", "word", "path", "list" or "") holding `text`
// (markup), sorted by `sortKey`.
std::string cell(const std::string& text, const std::string& sortKey, const char* kind, bool bad = false) {
    std::string classes = kind;
    if (bad) classes += classes.empty() ? "bad" : " bad";
    std::string out = "<td";
    if (!classes.empty()) out += " class=\"" + classes + "\"";
    out += " data-sort=\"" + attribute(sortKey) + "\">" + text + "</td>";
    return out;
}

std::string number(double value, const char* format) {
    return formatted(format, value);
}

// A path as markup that breaks after its slashes first when it wraps.
std::string pathText(const std::string& path) {
    std::string out = markupText(path);
    for (std::size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 6)) out.insert(at + 1, "<wbr>");
    return out;
}

// "within 50 ms", "off by 93.750 ms", "off by 4.407 s".
std::string timingText(const ReportRow& r, double toleranceMs) {
    if (!r.timingOff) return "within " + millisText(toleranceMs) + " ms";
    double ms = std::fabs(r.largestMs);
    return ms >= 1000 ? formatted("off by %.3f s", ms / 1000) : formatted("off by %.3f ms", ms);
}

std::string row(const ReportRow& r, double toleranceMs) {
    std::string out = r.failed() ? "<tr class=\"failed\">" : "<tr>";
    if (r.kbxMissing) {
        out += cell(pathText(r.name), r.name, "path", true);
    } else {
        out += cell("<a href=\"" + attribute(r.picture) + "\">" + pathText(r.name) + "</a>", r.name, "path");
    }
    out += cell(r.source.empty() ? "none" : pathText(r.sourceShown), r.sourceShown, "path", r.source.empty());
    out += r.timed ? cell(markupText(r.duration), number(r.seconds, "%.3f"), "num") : cell("-", "", "num");
    out += r.driftKnown ? cell(number(r.driftPercent, "%+.3f %%"), number(r.driftPercent, "%.6f"), "num") : cell("-", "", "num");
    out += r.differenceKnown ? cell(number(r.largestMs, "%.3f ms"), number(std::fabs(r.largestMs), "%.6f"), "num")
                             : cell("-", "", "num");
    out += r.differenceKnown ? cell(timingText(r, toleranceMs), number(std::fabs(r.largestMs), "%.6f"), "word", r.timingOff)
                             : cell("-", "", "word");
    if (r.kbxMissing) {
        out += cell("-", "", "num") + cell("-", "", "list") + cell("-", "", "word");
        out += cell("no KBX file", "0", "word", true);
        out += cell(markupText(r.problem), r.problem, "");
        return out + "</tr>\n";
    }
    out += cell(std::to_string(r.channels), std::to_string(r.channels), "num");
    if (r.instrumentNames.empty()) {
        out += cell(std::to_string(r.instruments), std::to_string(r.instruments), "num");
    } else {
        std::string names;
        std::size_t lines = 0;
        for (std::size_t at = 0; at <= r.instrumentNames.size(); ++lines) {
            std::size_t end = std::min(r.instrumentNames.find('\n', at), r.instrumentNames.size());
            names += (lines ? "<br>" : "") + markupText(r.instrumentNames.substr(at, end - at));
            at = end + 1;
        }
        out += cell(names, std::to_string(lines), "list");
    }
    std::string formed = !r.read ? "not read" : r.wellFormed ? "yes" : formatted("no (%zu anomal%s)", r.anomalies, r.anomalies == 1 ? "y" : "ies");
    out += cell(formed, r.read && r.wellFormed ? "1" : "0", "word", !(r.read && r.wellFormed));
    std::string matched = r.source.empty() ? "no source" : r.matched ? "yes" : "no";
    if (!r.source.empty() && r.addedPrograms > 0) {
        matched += formatted(" (%zu program change%s added)", r.addedPrograms, r.addedPrograms == 1 ? "" : "s");
    }
    out += cell(matched, r.matched ? "1" : "0", "", !r.matched);
    out += cell(markupText(r.problem), r.problem, "");
    return out + "</tr>\n";
}

// The hidden name of an unfinished report beside `target`: its name, the
// process and a random part.
std::string hiddenPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".kbxdump-";
}

bool holdsOnlyAReport(const std::string& dir, bool needPage);

// Unfinished reports of `target` left by a process that no longer runs
// (ended by SIGKILL, or a power cut) go.
void removeLeftovers(const fs::path& target) {
    std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
    std::string prefix = hiddenPrefix(target);
    int error = 0;
    for (const FolderEntry& e : platform().folderEntries(dir, error)) {
        if (e.kind != PathInfo::directory || e.name.rfind(prefix, 0) != 0) continue;
        long pid = std::strtol(e.name.c_str() + prefix.size(), nullptr, 10);
        std::string path = dir + "/" + e.name;
        if (pid > 0 && platform().processRuns(pid)) continue;
        if (holdsOnlyAReport(path, false)) removeTree(path);
    }
}

// An unfinished report's folder, removed when standard output's reader goes away.
std::string unfinished;
// Held (shared: checker threads write side by side) while a file goes
// into the folder, so the removal never races a checker thread still
// writing into it (which would leave the folder).
std::shared_mutex filling;
void removeUnfinished() {
    // The process ends right after: the lock stays held, and no thread
    // writes into the folder again.
    filling.lock();
    if (!unfinished.empty()) removeTree(unfinished);
}

}  // namespace

std::string pictureName(std::size_t index, const std::string& name) {
    std::string safe;
    for (char c : fs::path(name).stem().string()) {
        bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        safe += plain && static_cast<unsigned char>(c) < 0x80 ? c : '_';
    }
    if (safe.size() > 80) safe.resize(80);
    return formatted("%04zu-", index + 1) + safe + ".svg";
}

std::string reportPage(std::vector<ReportRow> rows, const std::string& summary, double toleranceMs) {
    std::stable_sort(rows.begin(), rows.end(), [](const ReportRow& a, const ReportRow& b) {
        if (a.failed() != b.failed()) return a.failed();
        return a.name < b.name;
    });
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" + std::string(kGenerator) +
        "\n<title>kbxdump report</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>kbxdump report</h1>\n<p>" +
        markupText(summary) +
        ". Failures come first; click a column's head to sort by it. Each name opens the file's piano roll.</p>\n"
        "<table>\n<thead><tr><th>File</th><th>Source</th><th class=\"num\">Duration</th><th class=\"num\">Drift</th>"
        "<th class=\"num\">Largest difference</th><th>Timing</th><th class=\"num\">Channels</th><th>Instruments</th>"
        "<th>Well-formed</th><th>Matched</th><th>Problem</th></tr></thead>\n<tbody>\n";
    // Each row gives its memory back once written, and the page grows in
    // place: the page's bytes and the rows are not all held twice.
    page.reserve(page.size() + rows.size() * 1600 + 1024);
    for (ReportRow& r : rows) {
        page += row(r, toleranceMs);
        r = ReportRow();
    }
    page += "</tbody>\n</table>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
    return page;
}

namespace {

// Whether `dir` holds only what a report holds: regular files, index.html
// (which says it is a report, when `needPage`) and pictures.
bool holdsOnlyAReport(const std::string& dir, bool needPage) {
    int error = 0;
    bool page = !needPage;
    for (const FolderEntry& e : platform().folderEntries(dir, error)) {
        if (e.kind != PathInfo::regular || e.isLink) return false;
        if (e.name == "index.html") {
            page = firstBytes(dir + "/" + e.name, 200).find(kGenerator) != std::string::npos;
            if (!page) return false;
        } else if (fs::path(e.name).extension() != ".svg") {
            return false;
        }
    }
    return error == 0 && page;
}

}  // namespace

bool isReportFolder(const std::string& dir) {
    return holdsOnlyAReport(dir, true);
}

void removeTree(const std::string& dir) {
    platform().removeTree(dir);
}

bool ReportFolder::holds(const std::string& path) const {
    std::error_code ec;
    std::string file = fs::weakly_canonical(path, ec).string();
    return !place_.empty() && (file == place_ || file.rfind(place_ + "/", 0) == 0);
}

ReportFolder::~ReportFolder() {
    abandon();
}

bool ReportFolder::begin(const std::string& target, std::string& error) {
    fs::path t = fs::path(target).lexically_normal();
    if (t.filename().empty()) t = t.parent_path();
    target_ = t.string();
    std::error_code ec;
    place_ = fs::weakly_canonical(target_, ec).string();
    fs::file_status st = fs::symlink_status(t, ec);
    if (fs::exists(st) && !(fs::is_directory(st) && isReportFolder(target_))) {
        error = target_ + " is there and is not a report of kbxdump; it is not replaced";
        return false;
    }
    removeLeftovers(t);
    fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
    std::string pattern = (dir / hiddenPrefix(t)).string();
    if (int failure = platform().makeHiddenFolder(pattern); failure != 0) {
        error = "cannot make the report " + target_ + ": " + std::strerror(failure);
        return false;
    }
    building_ = pattern;
    unfinished = building_;
    setCleanUp(removeUnfinished);
    return true;
}

bool ReportFolder::writeFile(const std::string& name, const std::string& bytes, std::string& error) {
    std::shared_lock<std::shared_mutex> hold(filling);
    std::string path = building_ + "/" + name;
    if (int failure = platform().writeNewFile(path, bytes.data(), bytes.size()); failure != 0) {
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

// Every file of the folder on the disk, by several threads at once, whose
// waits the file system then answers together (one after another, each
// file would wait for a commit of its own).
int ReportFolder::flushAll() {
    int error = 0;
    std::vector<FolderEntry> entries = platform().folderEntries(building_, error);
    if (error != 0) return error;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};
    auto flush = [&] {
        for (std::size_t i = next++; i < entries.size() && failure == 0; i = next++) {
            if (int e = platform().flushFile(building_ + "/" + entries[i].name); e != 0) failure = e;
        }
    };
    std::vector<std::thread> threads;
    std::size_t helpers = std::min<std::size_t>(kFlushThreads - 1, entries.size() / 16);
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(flush);
    } catch (const std::system_error&) {
        // fewer helpers, then
    }
    flush();
    for (std::thread& t : threads) t.join();
    return failure;
}

bool ReportFolder::finish(const std::string& page, std::string& error) {
    if (!writeFile("index.html", page, error)) return false;
    Platform& p = platform();
    if (int failure = flushAll(); failure != 0) {
        error = "cannot write the report " + target_ + ": " + std::strerror(failure);
        return false;
    }
    p.setPathMode(building_, p.newFolderMode());
    if (int failure = p.syncDirectory(building_); failure != 0) {
        error = "cannot write the report " + target_ + ": " + std::strerror(failure);
        return false;
    }
    std::error_code ec;
    bool replacing = fs::is_directory(fs::symlink_status(target_, ec));
    if (replacing && !isReportFolder(target_)) {
        error = target_ + " is there and is not a report of kbxdump; it is not replaced";
        return false;
    }
    // An old report and the new one change places in one step; the old one
    // then goes.
    if (int failure = p.putFolderInPlace(building_, target_, replacing); failure != 0) {
        error = "cannot put the report in place at " + target_ + ": " + std::strerror(failure);
        return false;
    }
    fs::path parent = fs::path(target_).parent_path();
    p.syncDirectory(parent.empty() ? "." : parent.string());
    if (replacing) {
        removeTree(building_);
    }
    building_.clear();
    unfinished.clear();
    return true;
}

void ReportFolder::abandon() {
    if (building_.empty()) return;
    removeTree(building_);
    building_.clear();
    unfinished.clear();
}

}  // namespace pelkon::kbxdump

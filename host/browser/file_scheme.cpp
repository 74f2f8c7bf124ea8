#include "host/browser/file_scheme.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMimeDatabase>
#include <QStringList>
#include <algorithm>
#include <utility>

namespace {

// The page of a listing. Rows come as script calls whose arguments are
// JSON strings, and the page makes text nodes of them: a file name is never
// read as markup.
constexpr char kListingTemplate[] = R"html(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Index</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; }
table { border-collapse: collapse; }
th, td { padding: 0.2em 1.5em 0.2em 0; text-align: left; white-space: nowrap; }
td:nth-child(2) { text-align: right; }
</style>
<script>
// Links are relative to this page as a folder, whether or not its address ends in "/".
function pageBase() {
  var base = window.location.href.split('#')[0].split('?')[0];
  return base.endsWith('/') ? base : base + '/';
}
function addCell(row, content) {
  var cell = document.createElement('td');
  if (typeof content === 'string') cell.textContent = content; else cell.appendChild(content);
  row.appendChild(cell);
}
function start(where) {
  var heading = document.getElementById('heading');
  heading.textContent = heading.textContent.replace('LOCATION', function () { return where; });
  document.title = heading.textContent;
}
function addRow(name, url, isdir, size, date_modified) {
  if (name === '.') return;
  var row = document.createElement('tr');
  var link = document.createElement('a');
  if (name === '..') {
    link.href = pageBase() + '../';
    link.textContent = '[Parent directory]';
    size = '';
    date_modified = '';
  } else {
    link.href = pageBase() + encodeURIComponent(url) + (isdir ? '/' : '');
    link.textContent = name + (isdir ? '/' : '');
    if (isdir) size = '';
  }
  addCell(row, link);
  addCell(row, size);
  addCell(row, date_modified);
  document.getElementById('rows').appendChild(row);
}
</script></head>
<body><h1 id="heading">Index of LOCATION</h1>
<table><thead><tr><th>Name</th><th>Size</th><th>Last Modified</th></tr></thead><tbody id="rows"></tbody></table>
)html";

// A JSON string literal that is safe inside a script element: "<", ">"
// and "&" as escapes, so no name can close the element.
QByteArray script_string(const QString &text) {
  QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  json = json.sliced(1, json.size() - 2);
  return json.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026");
}

QString date_text(const QDateTime &modified) {
  const QLocale locale;
  const QDateTime local = modified.toLocalTime();
  return locale.toString(local.date(), QLocale::ShortFormat) + ' ' + locale.toString(local.time(), QLocale::LongFormat);
}

bool hidden_name(const QString &name) { return name.startsWith('.'); }

// By the extension of the name asked for (a link may have none).
QByteArray file_mime(const QString &path) {
  const QString suffix = QFileInfo(path).suffix();
  if (suffix.compare(QLatin1StringView("pdf"), Qt::CaseInsensitive) == 0) return "application/pdf";
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return "application/octet-stream";
  return type.name().toUtf8();
}

bool drive_letter(const QString &drive) {
  return drive.size() == 1 && ((drive[0] >= 'a' && drive[0] <= 'z') || (drive[0] >= 'A' && drive[0] <= 'Z'));
}

}  // namespace

file_scheme::file_scheme(QString root) : root_(std::move(root)) {}

bool file_scheme::inside_root(const QString &root, const QString &canonical) {
  if (root.isEmpty() || canonical.isEmpty()) return false;
  if (canonical == root) return true;
  const QString prefix = root.endsWith('/') ? root : root + '/';
  if (!canonical.startsWith(prefix)) return false;
  // A link within the root may lead to a hidden name within it.
  const QStringList below = canonical.sliced(prefix.size()).split('/', Qt::SkipEmptyParts);
  return std::none_of(below.begin(), below.end(), hidden_name);
}

std::optional<QString> file_scheme::confined(const QString &root, const QString &relative) {
  const QStringList segments = relative.split('/', Qt::SkipEmptyParts);
  // Also refuses "." and "..": nothing climbs out of the root by name.
  if (std::any_of(segments.begin(), segments.end(), hidden_name)) return std::nullopt;
  const QString canonical = QFileInfo(root + '/' + segments.join('/')).canonicalFilePath();
  if (!inside_root(root, canonical)) return std::nullopt;
  return canonical;
}

scheme_answer file_scheme::answer(const QString &address) const {
  // The query goes before decoding: a "?" spelled "%3F" belongs to a name.
  const QString without_query = address.section('?', 0, 0);
  const QString shown = decode_scheme_path(without_query);
  const std::optional<drive_path> request = decode_drive_path(without_query);
  if (!request || !drive_letter(request->drive)) return not_found_answer(shown);
  const QString &relative = request->path;
  const QString root = QFileInfo(root_).canonicalFilePath();
  const std::optional<QString> found = confined(root, relative);
  if (!found) return not_found_answer(shown);

  const QFileInfo info(*found);
  if (info.isFile()) {
    QFile file(*found);
    if (!file.open(QIODevice::ReadOnly)) return not_found_answer(shown);
    return {200, "OK", file_mime(relative), file.readAll()};
  }
  if (info.isDir()) {
    const QStringList segments = relative.split('/', Qt::SkipEmptyParts);
    return listing(root, *found, segments.isEmpty() ? QStringLiteral("/") : '/' + segments.join('/') + '/');
  }
  return not_found_answer(shown);
}

scheme_answer file_scheme::listing(const QString &root, const QString &folder, const QString &shown) {
  // No QDir::Hidden and no QDir::System: hidden names, devices, pipes and
  // broken links are left out, as they are not served.
  QFileInfoList entries = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
  entries.removeIf([&root](const QFileInfo &entry) { return !inside_root(root, entry.canonicalFilePath()); });
  std::sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
    if (a.isDir() != b.isDir()) return a.isDir();
    const int order = a.fileName().compare(b.fileName(), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.fileName() < b.fileName();
  });

  QByteArray body = kListingTemplate;
  body += "<script>start(" + script_string(shown) + ");</script>\r\n";
  const auto add_row = [&body](const QString &name, bool dir, const QString &size, const QString &date) {
    const QByteArray quoted = script_string(name);
    body += "<script>addRow(" + quoted + ',' + quoted + ',' + (dir ? '1' : '0') + ',' + script_string(size) + ',' +
            script_string(date) + ");</script>\r\n";
  };
  if (folder != root) add_row(QStringLiteral(".."), true, {}, {});
  for (const QFileInfo &entry : std::as_const(entries))
    add_row(entry.fileName(), entry.isDir(), entry.isDir() ? QString() : size_text(entry.size()),
            date_text(entry.lastModified()));
  return {200, "OK", "text/html", body};
}

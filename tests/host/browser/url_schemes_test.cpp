// The browser window's own schemes without the browser: addresses decoded,
// z8:// answered from a stand-in engine and from the real one, dcef://
// answered from a private folder with hostile names, links out of it and
// hidden files, and random addresses at both.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

#include "app/blocks/datablocks.h"
#include "common/config_files.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/browser/file_scheme.h"
#include "host/browser/scheme_request.h"
#include "host/browser/z8_scheme.h"
#include "sandbox.h"

// Names in failure messages as text.
static void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace fs = std::filesystem;

constexpr char kEmptyPage[] =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"/></head><body></body></html>";

// ---------------------------------------------------------------- addresses

TEST(SchemeAddress, PercentDecoding) {
  const struct {
    QByteArray text;
    std::optional<QByteArray> decoded;
  } cases[] = {
      {"plain/text.txt", "plain/text.txt"},
      {"a%20b", "a b"},
      {"a+b", "a b"},
      {"%%", "%"},
      {"100%%25", "100%25"},
      {"%41%4a%4A", "AJJ"},
      {"%C3%A9", "\xC3\xA9"},
      {"%2e%2E", ".."},
      {"", ""},
      {"%4", std::nullopt},  // cut off at the end
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4z", std::nullopt},
      {"%z4", std::nullopt},
      {"%%%", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text.toStdString();
}

TEST(SchemeAddress, Z8PathIsEverythingAfterTheSlashes) {
  const struct {
    QString address;
    QString path;
  } cases[] = {
      {"z8://guid/{ABC}", "guid/{ABC}"},
      {"Z8://DEFAULT/", "DEFAULT/"},
      {"z8://var/a+b%2Fc", "var/a b/c"},
      {"z8://%3Cscript%3E", "<script>"},
      {"z8://x:y//z", "x:y//z"},  // only the first ":" counts
      {"z8://caf%C3%A9/\u00e9", "caf\u00e9/\u00e9"},
      {"z8://", ""},
      {"z8:/guid/x", ""},
      {"z8:guid/x", ""},
      {"no scheme", ""},
      {"z8://guid/%4", ""},
      {"z8://guid/%zz", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(decode_scheme_path(c.address), c.path) << c.address.toStdString();
}

TEST(SchemeAddress, DcefAddressIsADriveAndAPathBelowIt) {
  const struct {
    QString address;
    std::optional<QString> drive;
    QString path;
  } cases[] = {
      {"dcef://c/dir/f.txt", "c", "dir/f.txt"},
      {"dcef://c/", "c", ""},
      {"dcef://D/a+b%%.txt", "D", "a b%.txt"},
      {"dcef://c/a%2Fb", "c", "a/b"},  // decoded after the drive is split off
      {"dcef://%63/x", "c", "x"},
      {"dcef://c/x?q=1", "c", "x?q=1"},  // the query is the file scheme's to cut
      {"dcef://c", std::nullopt, ""},    // no "/" after the drive
      {"dcef://c%2Fx", std::nullopt, ""},
      {"dcef:c/x", std::nullopt, ""},
      {"dcef://c/%4", std::nullopt, ""},
      {"dcef://c/%zz", std::nullopt, ""},
      {"dcef://%zz/x", std::nullopt, ""},
  };
  for (const auto &c : cases) {
    const std::optional<drive_path> decoded = decode_drive_path(c.address);
    ASSERT_EQ(decoded.has_value(), c.drive.has_value()) << c.address.toStdString();
    if (!decoded) continue;
    EXPECT_EQ(decoded->drive, *c.drive) << c.address.toStdString();
    EXPECT_EQ(decoded->path, c.path) << c.address.toStdString();
  }
}

TEST(SchemeAddress, SizeTexts) {
  constexpr qint64 k = 1024;
  const struct {
    qint64 size;
    const char *text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {k, "1.0 kB"},
      {1536, "1.5 kB"},
      {k * k - 1, "1024.0 kB"},
      {k * k, "1.0 MB"},
      {k * k * k * 5 / 2, "2.5 GB"},
      {k * k * k * k, "1.0 TB"},
      {k * k * k * k * k, "1.0 PB"},
      {k * k * k * k * k * k - 1, "1024.0 PB"},
      {k * k * k * k * k * k, "big"},
      {std::numeric_limits<qint64>::max(), "big"},
      {-5, "-5 B"},
  };
  for (const auto &c : cases) EXPECT_EQ(size_text(c.size), c.text) << c.size;
}

// ---------------------------------------------------------------- z8 with a stand-in engine

// The engine's blocks and ext_html fields, and what the scheme asked of it.
struct stub_engine {
  z8_scheme::engine engine() {
    return {[this](const QByteArray &guid) -> std::optional<engine_object> {
              asked_guids.push_back(guid);
              const auto found = objects.find(guid);
              if (found == objects.end()) return std::nullopt;
              return found->second;
            },
            [this](const QByteArray &table, const QByteArray &field) {
              asked_tables.push_back(table);
              const auto found = ext_html.find(field);
              return found == ext_html.end() ? QByteArray() : found->second;
            }};
  }

  std::map<QByteArray, engine_object> objects = {
      {"{Img-Png}", {"PNG-BYTES", 0x60, "logo.PNG"}},
      {"{img-png-lower}", {"BMP-BYTES", 0x60, "logo.png"}},
      {"{img-jpg}", {"JPG-BYTES", 0x60 | 0x87, "photo JPG"}},  // bits beside the kind do not count
      {"{img-both}", {"BOTH-BYTES", 0x60, "PNG from JPG"}},
      {"{text}", {"<p>block</p>", 0x58, "PNG render text"}},
      {"{empty}", {"", 0x60, "PNG"}},
  };
  std::map<QByteArray, QByteArray> ext_html = {{"page", "<p>from a script</p>"}, {"empty", ""}};
  std::vector<QByteArray> asked_guids;
  std::vector<QByteArray> asked_tables;
};

class Z8Stub : public ::testing::Test {
 protected:
  stub_engine stub_;
  const z8_scheme scheme_{stub_.engine()};
};

TEST_F(Z8Stub, AnswersBlocksFieldsAndTheStartPage) {
  const struct {
    QString address;
    int status;
    QByteArray mime;
    QByteArray body;  // empty: the not-found page
  } cases[] = {
      {"z8://GUID/{Img-Png}", 200, "image/png", "PNG-BYTES"},
      {"z8://guid/%7BImg-Png%7D", 200, "image/png", "PNG-BYTES"},
      {"z8://guid/{img-png-lower}", 200, "image/bmp", "BMP-BYTES"},
      {"z8://guid/{img-jpg}", 200, "image/jpeg", "JPG-BYTES"},
      {"z8://guid/{img-both}", 200, "image/jpeg", "BOTH-BYTES"},
      {"z8://guid/{text}", 200, "text/html", "<p>block</p>"},
      {"z8://guid/{img-png}", 404, "text/html", ""},  // the identifier keeps its case
      {"z8://guid/{empty}", 404, "text/html", ""},
      {"z8://guid/", 404, "text/html", ""},
      {"z8://var/page", 200, "text/html", "<p>from a script</p>"},
      {"z8://Var/page", 200, "text/html", "<p>from a script</p>"},
      {"z8://var/empty", 404, "text/html", ""},
      {"z8://var/missing", 404, "text/html", ""},
      {"z8://default/", 200, "text/html", kEmptyPage},
      {"z8://DEFAULT/", 200, "text/html", kEmptyPage},
      {"z8://default", 404, "text/html", ""},
      {"z8://guid{Img-Png}", 404, "text/html", ""},
      {"z8://other/", 404, "text/html", ""},
      {"z8:default/", 404, "text/html", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    const scheme_answer answer = scheme_.answer(c.address);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.mime, c.mime);
    if (c.status == 404) {
      EXPECT_EQ(answer.status_text, "Not found");
      EXPECT_TRUE(answer.body.contains("<h2>not found</h2>"));
    } else {
      EXPECT_EQ(answer.status_text, c.body == kEmptyPage ? z8_scheme::kProductName : "OK");
      EXPECT_EQ(answer.body, c.body);
    }
  }
  EXPECT_TRUE(std::find(stub_.asked_guids.begin(), stub_.asked_guids.end(), "{Img-Png}") != stub_.asked_guids.end());
  EXPECT_EQ(std::set<QByteArray>(stub_.asked_tables.begin(), stub_.asked_tables.end()),
            std::set<QByteArray>{"ext_html"});
}

TEST_F(Z8Stub, NotFoundPageShowsThePathAsText) {
  for (const QString address : {"z8://<script>alert(1)</script>", "z8://%3Cscript%3Ealert(1)%3C%2Fscript%3E"}) {
    const scheme_answer answer = scheme_.answer(address);
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.contains("<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>")) << answer.body.toStdString();
    EXPECT_FALSE(answer.body.contains("<script")) << answer.body.toStdString();
  }
  const scheme_answer quoted = scheme_.answer("z8://a\"b&c");
  EXPECT_TRUE(quoted.body.contains("<h1>a&quot;b&amp;c</h1>")) << quoted.body.toStdString();
}

TEST(Z8NoEngine, OnlyTheStartPageWithoutAnEngine) {
  const z8_scheme scheme({});
  EXPECT_EQ(scheme.answer("z8://guid/{x}").status, 404);
  EXPECT_EQ(scheme.answer("z8://var/x").status, 404);
  EXPECT_EQ(scheme.answer("z8://default/").status, 200);
}

// ---------------------------------------------------------------- dcef from a private folder

// One row of a listing as the page gets it.
struct listing_row {
  QString name;
  QString url;
  int isdir = -1;
  QString size;
  QString date;
};

struct parsed_listing {
  QString location;
  std::vector<listing_row> rows;
};

// The start call and the rows after the page's template. Every line must be
// one script call whose arguments hold no "<" and read as JSON: nothing of a
// name can become markup.
parsed_listing parse_listing(const QByteArray &body) {
  parsed_listing out;
  const qsizetype first = body.indexOf("<script>start(");
  EXPECT_GE(first, 0);
  if (first < 0) return out;
  EXPECT_EQ(body.left(first).count("<script"), 1) << "only the template's own script before the rows";
  static const QRegularExpression line(R"(^<script>(start|addRow)\(([^<]*)\);</script>$)");
  const QList<QByteArray> lines = body.sliced(first).split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i == lines.size() - 1) {
      EXPECT_TRUE(lines[i].isEmpty());
      break;
    }
    EXPECT_TRUE(lines[i].endsWith('\r'));
    const QString text = QString::fromUtf8(lines[i].chopped(1));
    const QRegularExpressionMatch match = line.match(text);
    EXPECT_TRUE(match.hasMatch()) << text.toStdString();
    if (!match.hasMatch()) continue;
    QJsonParseError error{};
    const QJsonArray args = QJsonDocument::fromJson("[" + match.captured(2).toUtf8() + "]", &error).array();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    if (match.captured(1) == "start") {
      EXPECT_EQ(i, 0);
      EXPECT_EQ(args.size(), 1);
      out.location = args[0].toString();
    } else {
      EXPECT_EQ(args.size(), 5) << text.toStdString();
      out.rows.push_back({args[0].toString(), args[1].toString(), args[2].toInt(-1), args[3].toString(),
                          args[4].toString()});
    }
  }
  return out;
}

std::vector<QString> names_of(const parsed_listing &listing) {
  std::vector<QString> names;
  for (const listing_row &row : listing.rows) names.push_back(row.name);
  return names;
}

void write_file(const fs::path &path, const QByteArray &content) {
  QFile file(QString::fromStdString(path.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path;
  file.write(content);
}

// root/ below a private folder that also holds a file outside the root.
class DcefFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "alpha");
    fs::create_directories(root_ / "Zeta");
    fs::create_directories(root_ / ".hiddendir");
    for (const auto &[name, content] : in_root_) write_file(root_ / name, content);
    write_file(root_ / ".hidden", "HIDDEN-SECRET");
    write_file(root_ / ".hiddendir/secret.txt", "HIDDEN-SECRET");
    write_file(outside_, "OUTSIDE-SECRET");
    fs::create_symlink("/etc", root_ / "link_etc");
    fs::create_symlink(outside_, root_ / "link_outside");
    fs::create_symlink(".hidden", root_ / "link_hidden");
    fs::create_symlink("a.txt", root_ / "link_inside");
    fs::create_symlink("missing", root_ / "link_broken");
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }

  QTemporaryDir temp_;
  fs::path base_ = temp_.path().toStdString();
  fs::path root_ = base_ / "root";
  fs::path outside_ = base_ / "outside.txt";
  // Every file below the root that may be served, with unique contents.
  std::map<std::string, QByteArray> in_root_ = {
      {"a.txt", "hello"},
      {"Big.bin", QByteArray(1536, 'B')},
      {"b.pdf", "%PDF-1.4 b"},
      {"upper.PDF", "%PDF-1.4 upper"},
      {"page.html", "<p>page</p>"},
      {"data.unknownext", "unknown"},
      {"dir/inner.txt", "inner"},
      {"what?.txt", "what?"},
  };
  file_scheme scheme_{QString::fromStdString(root_.string())};
};

TEST_F(DcefFolder, ServesFilesBelowTheRoot) {
  const struct {
    QString address;
    QByteArray mime;
    QByteArray body;
  } cases[] = {
      {"dcef://c/a.txt", "text/plain", "hello"},
      {"dcef://c/a.txt?x=1&y=%zz", "text/plain", "hello"},
      {"dcef://C/a%2Etxt", "text/plain", "hello"},
      {"dcef://z/dir/inner.txt", "text/plain", "inner"},
      {"dcef://c/dir//inner.txt", "text/plain", "inner"},
      {"dcef://c/b.pdf", "application/pdf", "%PDF-1.4 b"},
      {"dcef://c/upper.PDF", "application/pdf", "%PDF-1.4 upper"},
      {"dcef://c/page.html", "text/html", "<p>page</p>"},
      {"dcef://c/data.unknownext", "application/octet-stream", "unknown"},
      {"dcef://c/link_inside", "application/octet-stream", "hello"},
      {"dcef://c/what%3F.txt?what", "text/plain", "what?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    const scheme_answer answer = scheme_.answer(c.address);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.status_text, "OK");
    EXPECT_EQ(answer.mime, c.mime);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(DcefFolder, NothingOutsideTheRootHiddenOrSpecialIsServed) {
  const QString outside = QString::fromStdString(outside_.string());
  const QString addresses[] = {
      "dcef://c/../outside.txt",
      "dcef://c/%2e%2e/outside.txt",
      "dcef://c/%2E%2E%2Foutside.txt",
      "dcef://c/dir/../../outside.txt",
      "dcef://c/dir/%2e%2e/%2e%2e/outside.txt",
      "dcef://c/./a.txt",
      "dcef://c/link_outside",
      "dcef://c/link_etc/passwd",
      "dcef://c/link_etc/",
      "dcef://c//etc/passwd",
      "dcef://c/%2Fetc%2Fpasswd",
      "dcef://c/" + outside,
      "dcef://c/" + QString(outside).replace("/", "%2F"),
      "dcef://c/.hidden",
      "dcef://c/.hiddendir/secret.txt",
      "dcef://c/.hiddendir/",
      "dcef://c/link_hidden",
      "dcef://c/link_broken",
      "dcef://c/fifo",  // opening it would wait for a writer
      "dcef://c/missing.txt",
      "dcef://cc/a.txt",
      "dcef://1/a.txt",
      "dcef:///a.txt",
      "dcef://c",
      "dcef:/c/a.txt",
      "dcef://c/a.txt%",
      "dcef://c/a%zz.txt",
  };
  for (const QString &address : addresses) {
    SCOPED_TRACE(address.toStdString());
    const scheme_answer answer = scheme_.answer(address);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.mime, "text/html");
    EXPECT_TRUE(answer.body.contains("<h2>not found</h2>"));
    EXPECT_FALSE(answer.body.contains("SECRET"));
  }
  EXPECT_TRUE(scheme_.answer("dcef://c/<b>x?q").body.contains("<h1>c/&lt;b&gt;x</h1>"));
}

TEST_F(DcefFolder, ListsFoldersFirstThenFilesByNameWithoutCase) {
  const scheme_answer answer = scheme_.answer("dcef://c/");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.mime, "text/html");
  for (const char *part : {"Index of LOCATION", "<th>Name</th>", "<th>Size</th>", "<th>Last Modified</th>",
                           "[Parent directory]"})
    EXPECT_TRUE(answer.body.contains(part)) << part;
  EXPECT_FALSE(answer.body.contains("innerHTML"));
  const parsed_listing listing = parse_listing(answer.body);
  EXPECT_EQ(listing.location, "/");
  // No ".." at the root; hidden names, the pipe and links that lead out or
  // nowhere are left out.
  EXPECT_EQ(names_of(listing),
            (std::vector<QString>{"alpha", "dir", "Zeta", "a.txt", "b.pdf", "Big.bin", "data.unknownext",
                                  "link_inside", "page.html", "upper.PDF", "what?.txt"}));
  for (const listing_row &row : listing.rows) {
    SCOPED_TRACE(row.name.toStdString());
    EXPECT_EQ(row.url, row.name);
    const bool dir = row.name == "alpha" || row.name == "dir" || row.name == "Zeta";
    EXPECT_EQ(row.isdir, dir ? 1 : 0);
    EXPECT_FALSE(row.date.isEmpty());
    if (dir) {
      EXPECT_EQ(row.size, "");
    }
  }
  EXPECT_EQ(listing.rows[3].size, "5 B");
  EXPECT_EQ(listing.rows[5].size, "1.5 kB");
}

TEST_F(DcefFolder, ASubfolderListsItsParentFirst) {
  for (const QString address : {"dcef://c/dir/", "dcef://c/dir", "dcef://c/dir/?sort=name"}) {
    SCOPED_TRACE(address.toStdString());
    const scheme_answer answer = scheme_.answer(address);
    ASSERT_EQ(answer.status, 200);
    const parsed_listing listing = parse_listing(answer.body);
    EXPECT_EQ(listing.location, "/dir/");
    ASSERT_EQ(listing.rows.size(), 2u);
    EXPECT_EQ(listing.rows[0].name, "..");
    EXPECT_EQ(listing.rows[0].isdir, 1);
    EXPECT_EQ(listing.rows[1].name, "inner.txt");
    EXPECT_EQ(listing.rows[1].size, "5 B");
  }
}

TEST_F(DcefFolder, HostileNamesArriveAsTextOnly) {
  const std::vector<QString> hostile = {
      "\"><img src=x onerror=alert(1)>.txt",
      "quote\".txt",
      "back\\slash.txt",
      "line\nbreak.txt",
      "<!--comment",
      "<script>alert(2)<",
      "amp&lt;.txt",
      "dollar$&.txt",
      "caf\u00e9 \u2028\u4e2d.txt",
  };
  fs::create_directories(root_ / "hostile/x</script>");
  for (const QString &name : hostile) write_file(root_ / "hostile" / name.toStdString(), name.toUtf8());

  const scheme_answer answer = scheme_.answer("dcef://c/hostile/");
  ASSERT_EQ(answer.status, 200);
  const parsed_listing listing = parse_listing(answer.body);
  std::vector<QString> names = names_of(listing);
  std::vector<QString> expected = hostile;
  expected.push_back("..");
  expected.push_back("x<");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(answer.body.contains(R"(quote\".txt)"));
  EXPECT_TRUE(answer.body.contains(R"(back\\slash.txt)"));
  EXPECT_FALSE(answer.body.contains("<img"));

  // A folder path can spell a closing script tag where a name cannot.
  const scheme_answer nested = scheme_.answer("dcef://c/hostile/x%3C/script%3E/");
  ASSERT_EQ(nested.status, 200);
  EXPECT_EQ(parse_listing(nested.body).location, "/hostile/x</script>/");

  for (const QString &name : hostile) {
    const scheme_answer file = scheme_.answer("dcef://c/hostile/" + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    EXPECT_EQ(file.status, 200) << name.toStdString();
    EXPECT_EQ(file.body, name.toUtf8());
  }
}

TEST(DcefNoRoot, AMissingRootServesNothing) {
  const file_scheme scheme("/nonexistent/tavoly-root");
  EXPECT_EQ(scheme.answer("dcef://c/").status, 404);
  EXPECT_EQ(scheme.answer("dcef://c/etc/passwd").status, 404);
}

// ---------------------------------------------------------------- the real engine

class Z8Engine : public ::testing::Test {
 protected:
  Z8Engine() { hosttest::ensure_application(); }

  static QByteArray png_bytes() {
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
  }

  hosttest::sandbox box_;
  hosttest::fake_owner owner_{box_.data_dir()};
  QByteArray png_ = png_bytes();
};

TEST_F(Z8Engine, ServesTheEnginesBlocksAndScriptPages) {
  hosttest::write_engine_config(box_.data_dir(), {
      {"/data.rfs", config_files::data_file({{1, png_.toStdString(), "logo.PNG", boDataKindRenderImage},
                                             {2, "<p>a block</p>", "a page"}})},
      {"/guids.rfs", config_files::guids_file({"{LOGO-GUID}", "{PAGE-GUID}"})},
  });
  slave_host host(owner_, owner_.host_log_, owner_.status, REAL_SLAVE_LIBRARY, box_.data_dir().string() + '/');
  host.start_slave();
  ASSERT_TRUE(host.initialised());
  const z8_scheme scheme(z8_engine_of(host));

  const scheme_answer logo = scheme.answer("z8://guid/{LOGO-GUID}");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.mime, "image/png");
  EXPECT_EQ(logo.body, png_);
  EXPECT_EQ(QImage::fromData(logo.body).size(), QSize(20, 20));
  const scheme_answer page = scheme.answer("z8://guid/%7BPAGE-GUID%7D");
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body, "<p>a block</p>");
  EXPECT_EQ(scheme.answer("z8://guid/{OTHER-GUID}").status, 404);

  // A page a script would put into ext_html.
  EXPECT_EQ(scheme.answer("z8://var/offer").status, 404);
  host.library().exports().slave_put_lua_value(reinterpret_cast<const uint8_t *>("ext_html"),
                                                reinterpret_cast<const uint8_t *>("offer"),
                                                reinterpret_cast<const uint8_t *>("<h1>Offer</h1>"));
  const scheme_answer offer = scheme.answer("z8://var/offer");
  EXPECT_EQ(offer.status, 200);
  EXPECT_EQ(offer.body, "<h1>Offer</h1>");
  EXPECT_EQ(scheme.answer("z8://var/other").status, 404);

  host.stop_slave();
  EXPECT_EQ(scheme.answer("z8://guid/{LOGO-GUID}").status, 404);
  EXPECT_EQ(scheme.answer("z8://var/offer").status, 404);
  EXPECT_EQ(scheme.answer("z8://default/").status, 200);
}

// ---------------------------------------------------------------- random addresses

TEST_F(DcefFolder, RandomAddressesAreAnsweredAndNeverLeaveTheRoot) {
  const std::vector<QString> pieces = {
      "guid/", "var/", "default/", "DEFAULT/", "{Img-Png}", "page", "..", ".", "/", "//", "%", "%2e", "%2E%2e",
      "%2F", "%%", "+", "?", "?q=..", "#", "a.txt", "dir", "inner.txt", "link_etc", "link_outside", "link_inside",
      ".hidden", ".hiddendir", "fifo", "%zz", "%4", "%00", "\\", ":", "c:", "\u00e9", "%C3", "%FF", "<", "\"",
      "etc", "passwd", "outside.txt", "x"};
  const std::vector<QString> starts = {"dcef://c/", "dcef://", "dcef:", "z8://", "z8://guid/", "z8://var/", ""};
  std::set<QByteArray> served;
  for (const auto &[name, content] : in_root_) served.insert(content);
  stub_engine stub;
  const z8_scheme z8(stub.engine());
  std::set<QByteArray> z8_served = {kEmptyPage, "<p>from a script</p>"};
  for (const auto &[guid, object] : stub.objects) z8_served.insert(object.content);

  std::mt19937 random(20240611);
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    QString address = starts[random() % starts.size()];
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      if (random() % 6 == 0)
        address += QChar(static_cast<char16_t>(1 + random() % 0x2FF));
      else
        address += pieces[random() % pieces.size()];
    }
    SCOPED_TRACE(address.toStdString());
    const scheme_answer file = scheme_.answer(address);
    ASSERT_TRUE(file.status == 200 || file.status == 404);
    ASSERT_FALSE(file.body.isEmpty());
    ASSERT_FALSE(file.mime.isEmpty());
    ASSERT_FALSE(file.status_text.isEmpty());
    ASSERT_FALSE(file.body.contains("SECRET"));
    if (file.status == 200 && file.body.startsWith("<!DOCTYPE html>")) {
      for (const QString &name : names_of(parse_listing(file.body)))
        ASSERT_TRUE(name == ".." || !name.startsWith('.')) << name.toStdString();
    } else if (file.status == 200) {
      ASSERT_TRUE(served.count(file.body)) << file.body.left(40).toStdString();
    }
    const scheme_answer engine = z8.answer(address);
    ASSERT_TRUE(engine.status == 200 || engine.status == 404);
    ASSERT_FALSE(engine.body.isEmpty());
    if (engine.status == 200) {
      ASSERT_TRUE(z8_served.count(engine.body));
    } else {
      ASSERT_FALSE(engine.body.contains("<script")) << engine.body.toStdString();
    }
  }
}

}  // namespace

#include "host/render/render_page.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTemporaryFile>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/core/bgr_colour.h"
#include "host/platform/raw_printer.h"
#include "host/render/picture_bands.h"

namespace {

constexpr int kTenthsPerInch = 254;
constexpr int kPointsPerInch = 72;
constexpr int kPortraitWidth = 512, kPortraitLength = 1000;
constexpr int kDefaultBarHeight = 150;
constexpr int kMaxFontPoints = 2000;
// Job enumeration asks for this many at most.
constexpr int kJobEnumerationLimit = 1000;
constexpr char kDocumentTitle[] = "Voucher";

// The longest stretch of the text with no place to break a line in it.
qsizetype longest_unbroken(const QString &text) {
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  qsizetype longest = 0, from = 0;
  for (qsizetype at = breaks.toNextBoundary(); at != -1; at = breaks.toNextBoundary()) {
    longest = std::max(longest, at - from);
    from = at;
  }
  return longest;
}

}  // namespace

const render_page::command_entry render_page::kCommands[] = {
    {"START_PORTRAIT", &render_page::start_portrait},
    {"START_LANDSCAPE", &render_page::start_landscape},
    {"MOVE", &render_page::move},
    {"FONT", &render_page::font},
    {"SIZE", &render_page::size},
    {"BACKGROUND", &render_page::background},
    {"BK", &render_page::background},
    {"COLOUR", &render_page::colour},
    {"COLOR", &render_page::colour},
    {"C", &render_page::colour},
    {"UNDERLINE", &render_page::underline},
    {"UL", &render_page::underline},
    {"BOLD", &render_page::bold},
    {"B", &render_page::bold},
    {"STRIKEOUT", &render_page::strikeout},
    {"SO", &render_page::strikeout},
    {"ITALIC", &render_page::italic},
    {"I", &render_page::italic},
    {"IMAGE", &render_page::image},
    {"BARCODE", &render_page::barcode},
    {"BC", &render_page::barcode},
    {"BARCODE2D", &render_page::barcode2d},
    {"BC2D", &render_page::barcode2d},
    {"TEXTWIDTH", &render_page::text_width},
    {"TW", &render_page::text_width},
    {"PRINT", &render_page::print},
};

render_page::render_page(QString pdf_folder, render_services services)
    : pdf_folder_(std::move(pdf_folder)),
      services_(std::move(services)),
      pictures_(services_.read_object, budget_,
                [this](const QString &text, event_kind kind) { log(render_line::outcome, text, kind); }) {
  layout_.setUndoRedoEnabled(false);
  layout_.setDocumentMargin(0);
}

render_page::~render_page() {
  if (started_) abort_page("the renderer stopped before it was printed", seError, render_line::told);
}

void render_page::log(render_line what, const QString &text, event_kind kind) const {
  if (services_.log) services_.log(what, text, kind);
}

void render_page::select_printer(const QString &name) {
  if (name.isEmpty()) {
    queue_.clear();
    return;
  }
  // Asked here, on the worker, with an end: the print support's own look-up
  // of queues waits on a silent server for good.
  const std::string problem = platform::queue_problem(name.toStdString(), services_.stopping);
  if (problem.empty()) {
    queue_ = name;
  } else {
    log(render_line::outcome,
        "Promo printer \"" + logged_text(name) + "\" is not installed (" + QString::fromStdString(problem) +
            "); pages go to " + (queue_.isEmpty() ? "PDF files in " + pdf_folder_ : "\"" + queue_ + "\""),
        seError);
  }
}

void render_page::add_char(QChar c) {
  // Before a page opens, nothing could place the text: opening empties it.
  if (!started_) return;
  if (++page_text_ > kMaxPageText) {
    abort_page("it has more than " + QString::number(kMaxPageText) + " characters of text", seError);
    return;
  }
  if (c == u'\n' || c == u'\r') {
    commit_run();
    if (started_ && reserve_height(1)) cursor_.insertBlock();
    return;
  }
  run_ += c;
}

void render_page::commit_run() {
  if (run_.isEmpty()) return;
  QTextCharFormat format;
  format.setFont(font_);
  format.setForeground(colour_);
  if (charbackground_ != kNoColour) format.setBackground(bgr_colour(charbackground_));
  // Each change of format is a piece of its own to lay out, and each new
  // font name a search of the system's fonts.
  if (format != last_format_ && ++format_changes_ > kMaxFormatChanges) {
    abort_page("its text changes format more than " + QString::number(kMaxFormatChanges) + " times", seError);
    return;
  }
  last_format_ = format;
  if (!reserve_height(run_.size())) return;
  hold_font(format.font());
  cursor_.insertText(run_, format);
  run_.clear();
}

// Qt keeps the engines of a font, with the fallback fonts it found for each
// script, only while something holds the font: once its cache has a few
// hundred, it drops those nobody holds, and finding them again costs more
// than laying out the text (seconds for a page of many sizes and scripts).
void render_page::hold_font(const QFont &font) {
  QFont held(font, writer_.get());
  const QString key = held.key();
  if (held_font_keys_.contains(key)) return;
  // Loading the font ties it to the engines the layout loads for it.
  (void)QFontMetricsF(held).height();
  if (held_fonts_.size() >= kHeldFonts) {
    held_font_keys_.remove(held_fonts_.front().key());
    held_fonts_.pop_front();
  }
  held_fonts_.push_back(held);
  held_font_keys_.insert(key);
}

bool render_page::within_budget(const std::optional<QString> &passed) {
  if (!passed) return true;
  abort_page(*passed + " (" + budget_.figures() + ")", seError);
  return false;
}

QRect render_page::page_rect() const { return {0, 0, std::max(pwidth_, 0), std::max(pheight_, 0)}; }

qint64 render_page::shown_pixels(const QRect &rect) const {
  const QRect shown = rect.intersected(page_rect());
  return shown.isEmpty() ? 0 : qint64{shown.width()} * shown.height();
}

// Every character may need a line of its own. Qt's document layout slows to
// a crawl once its text runs to millions of pixels (an hour for a page of
// large type), though nothing below kLayoutBottom is placed.
bool render_page::reserve_height(qsizetype lines) {
  // Fallback fonts for other scripts may be taller than the font asked for.
  const qint64 line_height = 2 * qint64{std::max(font_.pointSize(), 1)} * logpixy_ / kPointsPerInch + 1;
  text_height_ += lines * line_height;
  if (text_height_ <= kMaxTextHeight) return true;
  abort_page("its text could run to more than " + QString::number(kMaxTextHeight) + " printer pixels down the page", seError);
  return false;
}

void render_page::begin_job() {
  job_dropped_ = false;
  stopped_in_job_ = false;
  if (!started_) outside_pages_.start({});
}

void render_page::check_outside_pages() {
  const std::optional<QString> passed = outside_pages_.check();
  if (!passed) return;
  job_dropped_ = true;
  log(render_line::told,
      "Render job dropped: while no page was open, " + *passed + " (" + outside_pages_.figures() + ")", seError);
}

void render_page::run_command(const QString &command) {
  carry_out(command);
  // A stop ends the job after a whole command: the rest is named, not drawn.
  if (stopping()) stopped_in_job_ = true;
}

void render_page::carry_out(const QString &command) {
  commit_run();
  // A page past its budget is dropped here, and the command goes on as
  // one given with no page open: a START opens the next.
  if (started_) within_budget();
  if (!started_) {
    check_outside_pages();
    if (job_dropped_) return;
  }
  log(render_line::trace, "Render Command : " + logged_text(command), seInfo);
  const render_command parsed = parse_command(command);
  if (parsed.cut) {
    log(render_line::outcome,
        "Render command cut to " + QString::number(kMaxCommandPart) + " characters: " + logged_text(command), seError);
  }
  for (const command_entry &entry : kCommands) {
    if (parsed.name != QLatin1String(entry.name)) continue;
    // Only a START does anything while no page is open.
    if (!started_ && entry.run != &render_page::start_portrait && entry.run != &render_page::start_landscape) return;
    (this->*entry.run)(parsed.args);
    return;
  }
}

int render_page::to_pixels(qint64 tenths_mm, int logpix) const {
  return static_cast<int>(std::clamp(tenths_mm * logpix / kTenthsPerInch, -kMaxCoordinate, kMaxCoordinate));
}

void render_page::start_portrait(const QStringList &args) { start(args, kPortraitWidth, kPortraitLength, false); }

void render_page::start_landscape(const QStringList &args) { start(args, kPortraitLength, kPortraitWidth, true); }

// The page's width and length when exactly two are given, else the defaults.
void render_page::start(const QStringList &args, int width, int length, bool landscape) {
  if (args.size() == 2) {
    const auto w = render_number(args[0]), l = render_number(args[1]);
    if (!w || !l) return;
    width = *w;
    length = *l;
  }
  begin_page(width, length, landscape);
}

void render_page::begin_page(int width, int length, bool landscape) {
  if (started_) abort_page("another page was started before it was printed", seInfo);
  // Every page is written as a PDF file, and one for a queue is then sent
  // to it: the file's size is what the page's output bound counts. The
  // writer never asks the print system anything: only our own calls do,
  // and they end when the renderer stops.
  if (!queue_.isEmpty()) {
    const std::string problem = platform::queue_problem(queue_.toStdString(), services_.stopping);
    if (!problem.empty()) {
      // The stop gives up on the server: the page it was waiting on is named.
      if (stopping()) {
        log(render_line::told,
            "Render page dropped: the renderer stopped before \"" + queue_ + "\" could be opened (" +
                QString::fromStdString(problem) + ")",
            seError);
        return;
      }
      log(render_line::page_dropped,
          "Promo printer \"" + queue_ + "\" cannot be opened (" + QString::fromStdString(problem) + "); page dropped",
          seError);
      return;
    }
    const int waiting = platform::queued_jobs(queue_.toStdString(), kJobEnumerationLimit, services_.stopping);
    if (waiting > kMaxWaitingJobs) {
      log(render_line::page_dropped,
          "Promo printer \"" + queue_ + "\" has " + QString::number(waiting) + " jobs waiting; page dropped", seError);
      return;
    }
    QTemporaryFile job(QDir(QDir::tempPath()).filePath("tavolynb-page-XXXXXX.pdf"));
    job.setAutoRemove(false);
    if (!job.open()) {
      log(render_line::page_dropped,
          "Cannot make a file for a page to \"" + queue_ + "\" in " + QDir::tempPath() + "; page dropped", seError);
      return;
    }
    output_path_ = job.fileName();
  } else {
    if (!QDir().mkpath(pdf_folder_)) {
      log(render_line::page_dropped, "Cannot make the folder " + pdf_folder_ + " for rendered pages; page dropped",
          seError);
      return;
    }
    pdf_path_ = new_pdf_path();
    output_path_ = pdf_path_ + ".part";
  }
  writer_ = std::make_unique<QPdfWriter>(output_path_);
  writer_->setResolution(kPageResolution);
  if (!set_paper(width, length, landscape)) {
    log(render_line::page_dropped,
        "Render page size " + QString::number(width) + " x " + QString::number(length) + " is not a page; page dropped",
        seError);
    drop_output();
    return;
  }
  writer_->setTitle(kDocumentTitle);
  painter_ = std::make_unique<QPainter>();
  if (!painter_->begin(writer_.get())) {
    log(render_line::page_dropped, "Promo printer cannot start a page; page dropped", seError);
    drop_output();
    return;
  }
  started_ = true;
  landscape_ = landscape;
  budget_.start(output_path_);
  pictures_.clear();
  page_text_ = 0;
  format_changes_ = 0;
  last_format_ = QTextCharFormat();
  blockcolor_ = charbackground_ = kNoColour;
  logpixx_ = writer_->logicalDpiX();
  logpixy_ = writer_->logicalDpiY();
  x_ = y_ = 0;
  pwidth_ = writer_->width();
  pheight_ = writer_->height();
  font_ = QFont(QStringLiteral("Arial"));
  font_.setPointSize(14);
  colour_ = Qt::black;
  painter_->setPen(Qt::black);
  painter_->setBackgroundMode(Qt::TransparentMode);
  alignment_ = text_alignment::left;
  layout_width_ = pwidth_;
  textwidth_ = -1;
  layout_.documentLayout()->setPaintDevice(writer_.get());
  clear_layout();
}

bool render_page::set_paper(int width, int length, bool landscape) {
  if (width <= 0 || length <= 0) return false;
  const QPageSize paper(QSizeF(width / 10.0, length / 10.0), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
  if (!paper.isValid()) return false;
  const QPageLayout page(paper, landscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF());
  writer_->setPageLayout(page);
  return true;
}

void render_page::end_page() {
  started_ = false;
  budget_.stop();
  pictures_.clear();
  outside_pages_.start({});
}

void render_page::abort_page(const QString &why, event_kind kind, render_line what) {
  run_.clear();
  clear_layout();
  end_page();
  if (painter_->isActive()) painter_->end();  // a printed page's output may be dropped after its end
  drop_output();
  log(what, "Render page dropped: " + why, kind);
}

void render_page::drop_output() {
  painter_.reset();
  writer_.reset();
  if (!output_path_.isEmpty()) QFile::remove(output_path_);
  output_path_.clear();
  pdf_path_.clear();
}

void render_page::clear_layout() {
  if (editing_) {
    // Text that was not placed goes before the edit ends, or ending it
    // would lay that text out for nothing.
    cursor_.select(QTextCursor::Document);
    cursor_.removeSelectedText();
  }
  end_text_edit();
  layout_.clear();
  run_.clear();
  text_height_ = 0;
  layout_.setTextWidth(std::max(layout_width_, 1));
  cursor_ = QTextCursor(&layout_);
  QTextBlockFormat block;
  block.setAlignment(alignment_ == text_alignment::centre  ? Qt::AlignHCenter
                     : alignment_ == text_alignment::right ? Qt::AlignRight
                                                           : Qt::AlignLeft);
  cursor_.setBlockFormat(block);
  // Every insertion would lay out its whole paragraph again (and a new
  // paragraph moves every one after it): text and formats go in as one
  // edit, laid out once when the text is placed.
  cursor_.beginEditBlock();
  editing_ = true;
}

void render_page::end_text_edit() {
  if (!editing_) return;
  cursor_.endEditBlock();
  editing_ = false;
}

bool render_page::flush_text() {
  if (!started_) return false;
  commit_run();
  if (!started_) return false;
  // Qt's line breaking goes over the rest of an unbroken stretch for every
  // line it makes of it: a long one costs its length squared, and minutes
  // for a page of random text. No text that reads has stretches this long.
  if (const qsizetype longest = longest_unbroken(layout_.toPlainText()); longest > kMaxUnbrokenText) {
    abort_page("its text has " + QString::number(longest) + " characters with no place to break a line (at most " +
                   QString::number(kMaxUnbrokenText) + ")",
               seError);
    return false;
  }
  end_text_edit();
  if (layout_.isEmpty()) return true;
  const int width = std::max(layout_width_, 1);  // the layout's since it was emptied
  // The text is placed down to the layout's bottom line, whole lines only.
  const qreal room = kLayoutBottom - y_;
  qreal bottom = 0;
  for (QTextBlock block = layout_.begin(); block.isValid(); block = block.next()) {
    // Each block is laid out as it is asked for.
    if (!within_budget()) return false;
    const QRectF area = layout_.documentLayout()->blockBoundingRect(block);
    const QTextLayout *lines = block.layout();
    for (int i = 0; i < lines->lineCount(); ++i) {
      const QTextLine line = lines->lineAt(i);
      const qreal line_bottom = area.top() + line.y() + line.height();
      if (line_bottom > room) break;
      bottom = line_bottom;
    }
  }
  const int measured = static_cast<int>(bottom + 0.5);
  const QRect placed(x_, y_, width, measured);
  if (measured > 0 && !within_budget(budget_.draw(shown_pixels(placed) * (blockcolor_ != kNoColour ? 2 : 1)))) return false;
  if (blockcolor_ != kNoColour && measured > 0) painter_->fillRect(placed, bgr_colour(blockcolor_));
  if (measured > 0) {
    painter_->save();
    painter_->translate(x_, y_);
    layout_.drawContents(painter_.get(), QRectF(0, 0, width, measured));
    painter_->restore();
  }
  // The layout reports the bottom of its text from the page's top, and the
  // position moves on by that much again: pages are laid out against this.
  y_ = static_cast<int>(std::clamp<qint64>(qint64{y_} + y_ + measured, -kMaxCoordinate, kMaxCoordinate));
  clear_layout();
  return true;
}

void render_page::move(const QStringList &args) {
  if (args.size() != 2) return;
  if (!flush_text()) return;
  const auto x = render_number(args[0]), y = render_number(args[1]);
  if (!x || !y) return;
  x_ = to_pixels(*x, logpixx_);
  y_ = to_pixels(*y, logpixy_);
}

void render_page::font(const QStringList &args) {
  if (args.isEmpty()) return;
  font_.setFamily(args[0]);
  if (args.size() > 1) size(args.mid(1));
}

void render_page::size(const QStringList &args) {
  if (args.isEmpty()) return;
  const auto points = render_number(args[0]);
  if (!points || *points <= 0 || *points > kMaxFontPoints) return;
  font_.setPointSize(*points);
}

void render_page::background(const QStringList &args) {
  if (args.isEmpty()) return;
  if (const auto value = colour_from_name(args[0])) charbackground_ = *value;
}

void render_page::colour(const QStringList &args) {
  if (args.isEmpty()) return;
  const auto value = colour_from_name(args[0]);
  if (!value || *value == kNoColour) return;
  colour_ = bgr_colour(*value);
  painter_->setPen(colour_);
}

void render_page::underline(const QStringList &args) {
  if (!args.isEmpty()) font_.setUnderline(args[0] == u"1");
}

void render_page::bold(const QStringList &args) {
  if (!args.isEmpty()) font_.setBold(args[0] == u"1");
}

void render_page::strikeout(const QStringList &args) {
  if (!args.isEmpty()) font_.setStrikeOut(args[0] == u"1");
}

void render_page::italic(const QStringList &args) {
  if (!args.isEmpty()) font_.setItalic(args[0] == u"1");
}

void render_page::image(const QStringList &args) {
  if (args.isEmpty()) return;
  int width = -1, height = -1, intensity = 100;
  if (args.size() >= 3) {
    const auto w = render_number(args[1]), h = render_number(args[2]);
    if (!w || !h) return;
    width = *w;
    height = *h;
  }
  if (args.size() >= 4) {
    const auto i = render_number(args[3]);
    if (!i) return;
    intensity = std::clamp(*i, 0, 100);
  }
  if (intensity == 0) return;
  const QImage picture = pictures_.picture(args[0]);
  if (!within_budget() || picture.isNull()) return;
  if (width != -1 && height != -1) {
    const int w = to_pixels(width, logpixx_), h = to_pixels(height, logpixy_);
    if (w <= 0 || h <= 0) return;
    draw_picture(picture, QRect(x_, y_, w, h), intensity);
  } else {
    draw_picture(picture, QRect(QPoint(x_, y_), picture.size()), intensity);
  }
}

void render_page::draw_picture(const QImage &picture, const QRect &target, int intensity) {
  const QRect shown = target.intersected(page_rect());
  if (shown.isEmpty() || !within_budget(budget_.draw(shown_pixels(shown)))) return;
  // The part of the picture that lands on the page.
  const double sx = static_cast<double>(picture.width()) / target.width();
  const double sy = static_cast<double>(picture.height()) / target.height();
  const QRect source = QRect(QPoint(static_cast<int>((shown.left() - target.left()) * sx),
                                    static_cast<int>((shown.top() - target.top()) * sy)),
                             QPoint(static_cast<int>(std::ceil((shown.right() + 1 - target.left()) * sx)) - 1,
                                    static_cast<int>(std::ceil((shown.bottom() + 1 - target.top()) * sy)) - 1))
                           .intersected(picture.rect());
  if (source.isEmpty()) return;
  draw_picture_in_bands(*painter_, picture, source, shown, intensity, [this] { return within_budget(); });
}

void render_page::barcode(const QStringList &args) {
  if (args.size() < 2) return;
  int height = kDefaultBarHeight;
  if (args.size() >= 3) {
    const auto h = render_number(args[2]);
    if (!h) return;
    height = *h;
  }
  draw_barcode(args[0], height, args[1]);
}

void render_page::draw_barcode(const QString &data, int height, const QString &symbology) {
  if (data.isEmpty()) return;
  QString error;
  const symbol_picture symbol = barcode_image(data, symbology, to_pixels(height, logpixy_), &error);
  draw_symbol(symbol, error);
}

void render_page::barcode2d(const QStringList &args) {
  if (args.size() < 2) return;
  // A module size may follow; the symbol keeps its own (see kQrModule).
  if (args.size() >= 3 && !render_number(args[2])) return;
  draw_barcode2d(args[0], args[1]);
}

void render_page::draw_barcode2d(const QString &data, const QString &symbology) {
  if (data.isEmpty()) return;
  QString error;
  const QImage symbol = qr_image(data, symbology, &error);
  draw_symbol({symbol}, error);
}

void render_page::draw_symbol(const symbol_picture &symbol, const QString &error) {
  if (symbol.isNull()) {
    log(render_line::outcome, "Render barcode not drawn: " + logged_text(error), seError);
    return;
  }
  const QRect placed = symbol.rect(QPoint(x_, y_));
  if (shown_pixels(placed) == 0 || !within_budget(budget_.draw(shown_pixels(placed)))) return;
  symbol.paint(*painter_, placed.topLeft(), page_rect());
  within_budget();
}

void render_page::text_width(const QStringList &args) {
  if (!flush_text()) return;
  if (args.isEmpty()) return;
  const auto width = render_number(args[0]);
  if (!width) return;
  if (*width == -1) {
    layout_width_ = pwidth_;
  } else {
    textwidth_ = to_pixels(*width, logpixx_);
    layout_width_ = textwidth_;
  }
  if (args.size() >= 2) {
    const QString name = args[1].toUpper();
    alignment_ = name == u"CENTRE" || name == u"CENTER" ? text_alignment::centre
                 : name == u"RIGHT"                     ? text_alignment::right
                                                        : text_alignment::left;
  }
  if (args.size() >= 3) {
    if (const auto value = colour_from_name(args[2])) blockcolor_ = *value;
  }
  clear_layout();
}

void render_page::print(const QStringList &) {
  if (!flush_text()) return;
  const bool ended = painter_->end();
  end_page();
  if (!within_budget(budget_.check_bytes(QFileInfo(output_path_).size()))) return;
  if (pdf_path_.isEmpty()) {
    send_to_queue(ended);
    return;
  }
  const QString path = pdf_path_;
  if (!ended || !QFile::rename(output_path_, path)) {
    drop_output();
    log(render_line::page_dropped, "Rendered page could not be written to " + path, seError);
    return;
  }
  output_path_.clear();
  drop_output();
  log(render_line::outcome, "Rendered page written to " + path, seInfo);
  prune_pdf_pages(path);
  if (services_.page_printed) services_.page_printed(path);
}

void render_page::send_to_queue(bool ended) {
  // The options the print system is given for a page of its own size.
  const std::vector<std::pair<std::string, std::string>> options = [&] {
    std::vector<std::pair<std::string, std::string>> given{{"media", writer_->pageLayout().pageSize().key().toStdString()}};
    if (landscape_) given.emplace_back("landscape", "");
    return given;
  }();
  const std::string refused =
      ended ? platform::print_file(queue_.toStdString(), output_path_.toStdString(), kDocumentTitle, options,
                                   services_.stopping)
            : std::string("the page could not be written");
  drop_output();
  if (!refused.empty() && stopping()) {
    log(render_line::told,
        "Render page dropped: the renderer stopped before \"" + queue_ + "\" took it (" +
            QString::fromStdString(refused) + ")",
        seError);
    return;
  }
  if (!refused.empty()) {
    log(render_line::page_dropped,
        "Promo printer \"" + queue_ + "\" did not take the page: " + QString::fromStdString(refused), seError);
    return;
  }
  if (services_.page_printed) services_.page_printed(queue_);
}

QString render_page::new_pdf_path() const {
  const QString stem = QDir(pdf_folder_).filePath(kPagePrefix + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss-zzz"));
  QString path = stem + ".pdf";
  for (int n = 2; QFile::exists(path) || QFile::exists(path + ".part"); ++n) path = stem + "-" + QString::number(n) + ".pdf";
  return path;
}

void render_page::prune_pdf_pages(const QString &kept) const {
  QDir folder(pdf_folder_);
  struct page {
    QString name;
    qint64 modified;
    qint64 bytes;
  };
  std::vector<page> pages;
  for (const QFileInfo &file : folder.entryInfoList({QString(kPagePrefix) + "*.pdf"}, QDir::Files))
    pages.push_back({file.fileName(), file.lastModified().toMSecsSinceEpoch(), file.size()});
  // Newest first by the files' own times: names are local time, which a
  // clock set back or an hour repeated at the end of summer time puts out
  // of order. The page just written goes first whatever its time.
  const QString kept_name = QFileInfo(kept).fileName();
  std::sort(pages.begin(), pages.end(), [&kept_name](const page &a, const page &b) {
    if ((a.name == kept_name) != (b.name == kept_name)) return a.name == kept_name;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  qint64 kept_bytes = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kept_bytes += pages[i].bytes;
    if (i >= kKeptPdfPages || (i > 0 && kept_bytes > kKeptPdfBytes)) folder.remove(pages[i].name);
  }
}

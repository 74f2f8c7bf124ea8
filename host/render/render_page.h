// One rendered page at a time on the promotional printer: the commands of
// the render language carried out with a painter on a printer. Text waits
// in a layout document until MOVE, TEXTWIDTH or PRINT places it; images and
// barcodes go straight onto the page. Lives on the renderer's worker thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <QSet>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "host/render/page_budget.h"
#include "host/render/page_pictures.h"
#include "host/render/render_barcode.h"
#include "host/render/render_language.h"
#include "host/render/render_log.h"
#include "host/core/sys_log.h"

class QPainter;
class QPdfWriter;

struct render_services {
  // Part of an engine object by its identifier, asked where the engine
  // runs.
  object_reader read_object;
  // A line of the job: what it tells says how it counts against the job's
  // bound (render_log).
  std::function<void(render_line what, const QString &text, event_kind kind)> log;
  // A page has been printed: the queue's name or the PDF file's path.
  std::function<void(const QString &output)> page_printed;
  // Turns true when the renderer is being stopped: a call to the print
  // server then ends at once, its page dropped, and so does the job.
  const std::atomic<bool> *stopping = nullptr;
};

class render_page : public render_sink {
 public:
  // A queue already holding more jobs than this gets no new page.
  static constexpr int kMaxWaitingJobs = 15;
  // Text is laid out down to this many printer pixels from the page's top.
  static constexpr int kLayoutBottom = 5000;
  // Pages are laid out at a receipt printer's eight dots a millimetre, the
  // printer pixels of every size and module width: the print system scales
  // them to the printer (on its own it would lay out at 1200 dots an inch,
  // too fine for the modules of a barcode).
  static constexpr int kPageResolution = 203;
  // The newest PDF pages kept in their folder, within both bounds; older
  // ones are removed.
  static constexpr int kKeptPdfPages = 1000;
  static constexpr qint64 kKeptPdfBytes = 256 * 1024 * 1024;
  // Fonts of the latest pages held, with the fallback fonts found for them.
  static constexpr int kHeldFonts = 64;
  // A page with more text than this, more changes of text format, or a
  // stretch of text longer than this with no place to break a line, is
  // dropped: laying it out could hold the renderer for minutes.
  static constexpr qsizetype kMaxPageText = 100000;
  static constexpr int kMaxFormatChanges = 1000;
  static constexpr qsizetype kMaxUnbrokenText = 500;
  // Printer pixels the text placed at once may take, reckoned at a line a
  // character in twice the font's size.
  static constexpr qint64 kMaxTextHeight = 2000000;
  // Positions and sizes stay within this many printer pixels either way.
  static constexpr qint64 kMaxCoordinate = 10000000;
  static constexpr char kPagePrefix[] = "Voucher-";

  render_page(QString pdf_folder, render_services services);
  ~render_page() override;
  render_page(const render_page &) = delete;
  render_page &operator=(const render_page &) = delete;

  // The printer of the pages opened from now on: a print-system queue by
  // name, or PDF files in the folder for an empty name. A name the print
  // system does not know keeps the printer there was.
  void select_printer(const QString &name);
  // The queue pages go to; empty for PDF files.
  const QString &queue() const { return queue_; }

  void begin_job() override;
  bool job_dropped() const override { return job_dropped_ || stopped_in_job_; }
  bool page_open() const override { return started_; }
  void add_char(QChar c) override;
  void run_command(const QString &command) override;

 private:
  enum class text_alignment { left, right, centre };
  using handler = void (render_page::*)(const QStringList &args);
  struct command_entry {
    const char *name;
    handler run;
  };
  static const command_entry kCommands[];

  void carry_out(const QString &command);
  void start_portrait(const QStringList &args);
  void start_landscape(const QStringList &args);
  void start(const QStringList &args, int width, int length, bool landscape);
  void move(const QStringList &args);
  void font(const QStringList &args);
  void size(const QStringList &args);
  void background(const QStringList &args);
  void colour(const QStringList &args);
  void underline(const QStringList &args);
  void bold(const QStringList &args);
  void strikeout(const QStringList &args);
  void italic(const QStringList &args);
  void image(const QStringList &args);
  void barcode(const QStringList &args);
  void barcode2d(const QStringList &args);
  void text_width(const QStringList &args);
  void print(const QStringList &args);

  void begin_page(int width, int length, bool landscape);
  bool set_paper(int width, int length, bool landscape);
  void abort_page(const QString &why, event_kind kind, render_line what = render_line::page_dropped);
  // Ends the printer and removes the page's file, if any.
  void drop_output();
  void send_to_queue(bool ended);
  // Places the text; false when the page was dropped instead.
  bool flush_text();
  void commit_run();
  bool reserve_height(qsizetype lines);
  void clear_layout();
  void end_text_edit();
  void draw_barcode(const QString &data, int height, const QString &symbology);
  void draw_barcode2d(const QString &data, const QString &symbology);
  void draw_symbol(const symbol_picture &symbol, const QString &error);
  // Draws the part of "picture" that lands on the page when stretched into
  // "target", at no more pixels than the page shows of it.
  void draw_picture(const QImage &picture, const QRect &target, int intensity);
  QRect page_rect() const;
  // The page's part of an area, in pixels.
  qint64 shown_pixels(const QRect &rect) const;
  // False when the page has passed a limit of its budget (the one given, or
  // any so far), and is dropped.
  bool within_budget(const std::optional<QString> &passed);
  bool within_budget() { return within_budget(budget_.check()); }
  // The page has ended, printed or not.
  void end_page();
  // Commands while no page is open cost what a page may: past that, the
  // rest of the job is dropped.
  void check_outside_pages();
  void hold_font(const QFont &font);
  int to_pixels(qint64 tenths_mm, int logpix) const;
  QString new_pdf_path() const;
  // Old pages make way for the one just written, "kept".
  void prune_pdf_pages(const QString &kept) const;
  void log(render_line what, const QString &text, event_kind kind) const;
  bool stopping() const { return services_.stopping != nullptr && services_.stopping->load(); }

  QString pdf_folder_;
  render_services services_;
  QString queue_;  // empty: PDF files
  QString pdf_path_;     // the PDF file a page becomes; empty for a queue
  QString output_path_;  // the file being written: the PDF's ".part", or a queue's job
  page_budget budget_;
  page_budget outside_pages_;  // the job's commands while no page is open
  bool job_dropped_ = false;
  bool stopped_in_job_ = false;  // the renderer is stopping: the rest of the job goes
  page_pictures pictures_;
  std::deque<QFont> held_fonts_;
  QSet<QString> held_font_keys_;
  std::unique_ptr<QPdfWriter> writer_;
  std::unique_ptr<QPainter> painter_;
  QTextDocument layout_;
  QTextCursor cursor_;  // at the layout's end
  bool editing_ = false;
  QString run_;  // characters not yet in the layout, all in the current format
  qsizetype page_text_ = 0;  // characters the open page has taken
  int format_changes_ = 0;
  qint64 text_height_ = 0;  // the most the text not yet placed could take
  QTextCharFormat last_format_;

  bool started_ = false;
  bool landscape_ = false;
  int x_ = 0, y_ = 0;
  int logpixx_ = 0, logpixy_ = 0;
  int pwidth_ = 0, pheight_ = 0;
  int layout_width_ = 0;
  text_alignment alignment_ = text_alignment::left;
  int textwidth_ = -1;
  quint32 charbackground_ = kNoColour;
  quint32 blockcolor_ = kNoColour;
  QFont font_;
  QColor colour_;
};

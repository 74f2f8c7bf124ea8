// What the operator pop-ups share (the text prompt, the numeric prompt and
// the notification): a stay-on-top dialog shaped by the command-line
// switches, a framed message panel sized to its text, the way they are
// shown and placed, and the answer line they hand to the main window.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStyle>
#include <QTextEdit>

class popup_window : public QDialog {
  Q_OBJECT

 public:
  // The message panel and its memo.
  QFrame *Panel1;
  QTextEdit *FieldMemo;

 signals:
  // For the main window's handleformdata: an empty text first (the POS
  // window comes back to the front), then the answer line as 8-bit text.
  void formdata(const QByteArray &text);

 protected:
  // Applies the border and colour switches; the window has no border icons
  // and stays on top.
  explicit popup_window(QWidget *parent);

  // The bold heading above the message; it never widens the window.
  QLabel *heading();
  // A button with a standard icon, as the OK and Cancel buttons have.
  QPushButton *icon_button(QStyle::StandardPixmap icon, const QString &caption);

  // The message panel's width; the window is wider where its title needs
  // it, up to the screen's width.
  void set_message_width(int width);
  // Every pair of backslashes in "prompt" becomes a line break.
  void fill_message(const QString &prompt);
  // The panel gets (lines + spare_lines) line heights plus "margin" pixels;
  // the window, whose layout fixes its size to its contents, grows or
  // shrinks by as much as the panel.
  void fit_message(int spare_lines, int margin);
  // Shows the window at the front unless held back; then runs form_show.
  void show_unless(bool suppress);
  // Placement from the position switches (else centred on the screen), and
  // while visible: the window's own part (on_show), then to the front.
  void form_show();
  // The empty text, then the window hides: what comes before every answer.
  void step_back();
  // step_back, then the line token, mark, value, CR LF.
  void answer(const QString &mark, const QString &value = {});
  // answer, for the first answer of a prompt's request only.
  void answer_once(const QString &mark, const QString &value = {});
  QByteArray answer_line(const QString &mark, const QString &value = {}) const;
  // The window's own part of form_show, run only while it is visible.
  virtual void on_show() {}

  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;
  // A hide also drops a show still waiting for an earlier hide to land.
  void setVisible(bool visible) override;

  QString fieldtoken;
  // A prompt's request has had its answer (set until the first request).
  bool done = true;

 private:
  // Shows the window once a hide just before has reached the X server.
  void show_in_front(int tries = 0);
  // A window manager may drop the request to map a window shown again
  // before it answered the show and hide before: while the window stays
  // shown and off the screen, it is asked for again now and then.
  void map_if_dropped(quint64 hides, int checks = 0);
  // Widens the message panel, which sets the window's width, for the title.
  void keep_title_whole();
  // Counts hides, so that a show that waited knows it was overtaken.
  quint64 hides_ = 0;
  int message_width_ = 0;
};

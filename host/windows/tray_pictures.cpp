#include "host/windows/tray_pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <optional>

namespace {

// Drawn on a grid of this many units and scaled to each size offered.
constexpr qreal kUnits = 32;
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};
constexpr int kPrintedLines = 4;

enum class symbol { none, tick, bar, exclamation };

struct badge {
  QColor fill;
  symbol mark;
};

struct picture_row {
  const char *name;
  QColor paper;
  int lines;  // printed on the receipt, from the top
  std::optional<badge> state;
};

const QColor kPaper(255, 255, 255);
const QColor kGreyPaper(215, 215, 215);
const QColor kGreen(30, 150, 60);
const QColor kRed(210, 35, 35);

// Grey and barred while disabled; green and ticked while well, the receipt
// printing line by line during activity; red with a mark on errors,
// blinking against a dark badge.
const picture_row kPictures[] = {
    {"disabledimg", kGreyPaper, kPrintedLines, badge{QColor(120, 120, 120), symbol::bar}},
    {"okimage", kPaper, kPrintedLines, badge{kGreen, symbol::tick}},
    {"Active1", kPaper, 1, badge{kGreen, symbol::tick}},
    {"Active2", kPaper, 2, badge{kGreen, symbol::tick}},
    {"Active3", kPaper, 3, badge{kGreen, symbol::tick}},
    {"ErrorImage", kPaper, kPrintedLines, badge{kRed, symbol::exclamation}},
    {"BaseImage", kPaper, kPrintedLines, badge{QColor(90, 25, 25), symbol::none}},
};
const picture_row kProgram{"program", kPaper, kPrintedLines, std::nullopt};

// A receipt torn off at the bottom, with its printed lines.
void draw_receipt(QPainter &painter, const picture_row &row) {
  QPainterPath paper;
  paper.moveTo(5, 2);
  paper.lineTo(23, 2);
  paper.lineTo(23, 27);
  for (int tooth = 0; tooth < 6; ++tooth) {
    const qreal x = 23 - 3 * (tooth + 1);
    paper.lineTo(x + 1.5, tooth % 2 == 0 ? 30 : 27);
    paper.lineTo(x, tooth % 2 == 0 ? 27 : 30);
  }
  paper.closeSubpath();
  painter.setPen(QPen(QColor(60, 60, 60), 1.5));
  painter.setBrush(row.paper);
  painter.drawPath(paper);
  painter.setPen(QPen(QColor(110, 110, 110), 2, Qt::SolidLine, Qt::FlatCap));
  for (int line = 0; line < row.lines; ++line) {
    const qreal y = 7 + 4.5 * line;
    painter.drawLine(QPointF(8, y), QPointF(line % 2 == 0 ? 20 : 16, y));
  }
}

void draw_badge(QPainter &painter, const badge &state) {
  const QPointF centre(23, 23);
  painter.setPen(QPen(Qt::white, 1.5));
  painter.setBrush(state.fill);
  painter.drawEllipse(centre, 8, 8);
  painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  switch (state.mark) {
    case symbol::none:
      break;
    case symbol::tick:
      painter.drawPolyline(QPolygonF({{19, 23}, {22, 26.5}, {27.5, 19.5}}));
      break;
    case symbol::bar:
      painter.drawLine(QPointF(19, 23), QPointF(27, 23));
      break;
    case symbol::exclamation:
      painter.drawLine(QPointF(23, 18.5), QPointF(23, 24));
      painter.drawPoint(QPointF(23, 27.5));
      break;
  }
}

QIcon draw(const picture_row &row) {
  QIcon icon;
  for (const int size : kSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / kUnits, size / kUnits);
    draw_receipt(painter, row);
    if (row.state) draw_badge(painter, *row.state);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QIcon tray_picture(const QString &name) {
  for (const picture_row &row : kPictures) {
    if (name == row.name) return draw(row);
  }
  return {};
}

QIcon program_icon() { return draw(kProgram); }

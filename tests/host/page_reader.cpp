#include "page_reader.h"

#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace hosttest {
namespace {

// The standard output of a tool, or nothing when it cannot run.
QByteArray tool_output(const QString &program, const QStringList &arguments) {
  QProcess tool;
  tool.start(program, arguments);
  if (!tool.waitForFinished(60000)) {
    tool.kill();
    tool.waitForFinished();
    return {};
  }
  return tool.readAllStandardOutput();
}

QString pdf_info(const std::filesystem::path &pdf) {
  return QString::fromUtf8(tool_output("pdfinfo", {QString::fromStdString(pdf.string())}));
}

}  // namespace

QImage pdf_page_image(const std::filesystem::path &pdf, int dpi) {
  QTemporaryDir folder;
  const QString stem = folder.filePath("page");
  tool_output("pdftoppm", {"-r", QString::number(dpi), "-png", "-singlefile", "-f", "1",
                           QString::fromStdString(pdf.string()), stem});
  return QImage(stem + ".png");
}

QSizeF pdf_page_size_mm(const std::filesystem::path &pdf) {
  const QRegularExpressionMatch size =
      QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)").match(pdf_info(pdf));
  if (!size.hasMatch()) return {};
  constexpr double kMmPerPoint = 25.4 / 72;
  return {size.captured(1).toDouble() * kMmPerPoint, size.captured(2).toDouble() * kMmPerPoint};
}

int pdf_page_count(const std::filesystem::path &pdf) {
  const QRegularExpressionMatch pages = QRegularExpression(R"(Pages:\s+(\d+))").match(pdf_info(pdf));
  return pages.hasMatch() ? pages.captured(1).toInt() : 0;
}

std::string decoded_symbols(const QImage &image) {
  QTemporaryDir folder;
  const QString path = folder.filePath("symbols.png");
  if (!image.save(path)) return {};
  QStringList symbols = QString::fromUtf8(tool_output("zbarimg", {"-q", path})).split('\n', Qt::SkipEmptyParts);
  symbols.sort();
  return symbols.join('\n').toStdString();
}

QByteArray bitmap_file(QSize size, QColor colour) {
  QImage picture(size, QImage::Format_RGB888);
  picture.fill(colour);
  return bitmap_file(picture);
}

QByteArray bitmap_file(const QImage &picture) {
  QByteArray bytes;
  QBuffer file(&bytes);
  file.open(QIODevice::WriteOnly);
  picture.save(&file, "BMP");
  return bytes;
}

}  // namespace hosttest

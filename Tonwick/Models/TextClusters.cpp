/*
 * Counts and cuts UTF-8 text by grapheme clusters. The text is converted to a QString,
 * QTextBoundaryFinder reports cluster boundaries as UTF-16 offsets, and the result is sliced at
 * those offsets and converted back to UTF-8.
 */
#include "Tonwick/Models/TextClusters.hpp"

#include <QString>
#include <QTextBoundaryFinder>
#include <vector>

namespace Tonwick::TextClusters {

namespace {
// Offsets (in UTF-16 units) of every cluster boundary, both ends included.
std::vector<qsizetype> boundaries(const QString& text) {
  std::vector<qsizetype> offsets{0};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  while (finder.toNextBoundary() != -1) offsets.push_back(finder.position());
  // The end offset is added if the finder did not report it, so the count is the number of offsets
  // minus one, and an empty string counts 0.
  if (offsets.back() != text.size()) offsets.push_back(text.size());
  return offsets;
}
}  // namespace

std::size_t count(const std::string& utf8) {
  return boundaries(QString::fromStdString(utf8)).size() - 1;
}

std::string prefix(const std::string& utf8, std::size_t n) {
  const QString text = QString::fromStdString(utf8);
  const auto offsets = boundaries(text);
  // An n at or above the cluster count returns the input unchanged.
  if (n + 1 >= offsets.size()) return utf8;
  return text.left(offsets[n]).toStdString();
}

std::string suffix(const std::string& utf8, std::size_t n) {
  const QString text = QString::fromStdString(utf8);
  const auto offsets = boundaries(text);
  if (n + 1 >= offsets.size()) return utf8;
  // This counts n boundaries back from the end: "abc" has offsets 0, 1, 2 and 3, so n = 1 starts
  // at offset 2 and gives "c".
  return text.mid(offsets[offsets.size() - 1 - n]).toStdString();
}

}  // namespace Tonwick::TextClusters

/*
 * Converts sizes, window titles, fonts, file filters, dates and text between the program's terms
 * and Qt's, keeping no state between calls. The X and Y functions look up the screen's DPI on each
 * call and leave the arithmetic to the pure pair. ShownText, ShownPosition and ExactPosition must
 * agree that a CR directly followed by LF is one line break and a lone CR or LF is one ordinary
 * unit; otherwise carets would drift from the text.
 */
#include "platform/qt/QtConvert.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace quorvel::qt {

namespace {

// Without a primary screen this falls back to 96 DPI, where a pixel is 15 twips.
double ScreenDpiX() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

double ScreenDpiY() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

// i must be a valid index; a CR that ends the text counts as a lone one.
bool IsCrLfAt(const QString& text, qsizetype i) {
    return text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n';
}

}  // namespace

// Halves round away from zero: at 96 DPI, 7 twips give 0 pixels and 8 give 1.
int TwipsToPixels(int twips, double dotsPerInch) {
    return static_cast<int>(std::lround(twips * dotsPerInch / kTwipsPerInch));
}

int PixelsToTwips(int pixels, double dotsPerInch) {
    return static_cast<int>(std::lround(pixels * kTwipsPerInch / dotsPerInch));
}

int TwipsToPixelsX(int twips) { return TwipsToPixels(twips, ScreenDpiX()); }
int TwipsToPixelsY(int twips) { return TwipsToPixels(twips, ScreenDpiY()); }
int PixelsToTwipsX(int pixels) { return PixelsToTwips(pixels, ScreenDpiX()); }
int PixelsToTwipsY(int pixels) { return PixelsToTwips(pixels, ScreenDpiY()); }

QString WindowTitle(const std::string& caption) {
    if (caption.empty()) return QStringLiteral(" ");
    QString title = ToQString(caption);
    title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return title;
}

QStringList FontFamiliesFor(const std::string& family) {
    QStringList families;
    if (!family.empty()) families << ToQString(family);
    families << QStringLiteral("IPAGothic") << QStringLiteral("IPAゴシック")
             << QStringLiteral("Noto Sans CJK JP") << QStringLiteral("monospace");
    return families;
}

QFont ToQFont(const Font& font) {
    QFont qfont;
    qfont.setFamilies(FontFamiliesFor(font.family));
    // Qt rejects a point size of zero or less, so the default size stays.
    if (font.points > 0) qfont.setPointSize(font.points);
    qfont.setBold(font.bold);
    return qfont;
}

QStringList ToQtNameFilters(const std::string& filter) {
    const QStringList parts = ToQString(filter).split(u'|');
    QStringList filters;
    // Parts are taken in pairs: "Text|*.txt;*.log" gives "Text (*.txt *.log)". A last description
    // without a pattern gets "*", and an empty filter gives the single entry "(*)".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        const QString description = parts[i].trimmed();
        QString pattern = i + 1 < parts.size() ? parts[i + 1] : QStringLiteral("*");
        pattern.replace(u';', u' ');
        pattern = pattern.simplified();
        if (pattern.isEmpty()) pattern = QStringLiteral("*");
        const QString listed = u'(' + pattern + u')';
        if (description.endsWith(listed, Qt::CaseInsensitive)) {
            filters << description;
        } else if (description.isEmpty()) {
            filters << listed;
        } else {
            filters << description + u' ' + listed;
        }
    }
    return filters;
}

QString ShortDateText(const QDate& date, const QLocale& locale) {
    if (locale.language() == QLocale::C) return date.toString(QStringLiteral("yyyy/MM/dd"));
    return locale.toString(date, QLocale::ShortFormat);
}

QString ShownText(const QString& exact) {
    QString shown = exact;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

int ShownPosition(const QString& exact, int exactPosition) {
    // Clamping keeps the walk inside the text. In "a\r\nb", exact positions 2 and 3 both give 2.
    const qsizetype end = std::clamp<qsizetype>(exactPosition, 0, exact.size());
    qsizetype i = 0;
    int shown = 0;
    while (i < end) {
        i += IsCrLfAt(exact, i) ? 2 : 1;
        ++shown;
    }
    return shown;
}

// In "a\r\nb", shown position 2 gives 3, never the middle of the pair; positions past the end give
// the text's length.
int ExactPosition(const QString& exact, int shownPosition) {
    qsizetype i = 0;
    for (int shown = 0; shown < shownPosition && i < exact.size(); ++shown) {
        i += IsCrLfAt(exact, i) ? 2 : 1;
    }
    return static_cast<int>(i);
}

// Expects text without CrLf pairs, since the CR of an existing pair would be doubled.
QString ExactTextFromShown(const QString& shown) {
    QString exact = shown;
    exact.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return exact;
}

}  // namespace quorvel::qt

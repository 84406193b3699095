// Conversions between the platform's terms and Qt's: twips and pixels, fonts, texts, the file
// chooser's filter, and caret positions in a text whose CrLf line ends the widget shows as one
// line break each.
//
// The pure functions take what they depend on (the DPI, the text) as arguments so that tests can
// check them without a screen; the screen-bound ones read the primary screen's logical DPI.
#pragma once

#include <QDate>
#include <QFont>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <string>

#include "platform/Forms.h"

namespace quorvel::qt {

inline constexpr int kTwipsPerInch = 1440;

// Rounded to the nearest pixel or twip.
int TwipsToPixels(int twips, double dotsPerInch);
int PixelsToTwips(int pixels, double dotsPerInch);

// At the primary screen's logical DPI, horizontally (X) and vertically (Y).
int TwipsToPixelsX(int twips);
int TwipsToPixelsY(int twips);
int PixelsToTwipsX(int pixels);
int PixelsToTwipsY(int pixels);

inline QString ToQString(const std::string& text) { return QString::fromStdString(text); }
inline std::string ToStdString(const QString& text) { return text.toStdString(); }

// A window title that Qt shows exactly: an empty title stays blank (Qt would put the program's
// name in its place) and "[*]" stays as written (Qt takes it for the modified-mark placeholder).
QString WindowTitle(const std::string& caption);

// The family asked for first, then fonts that can show Japanese on this system.
QStringList FontFamiliesFor(const std::string& family);
QFont ToQFont(const Font& font);

// "Description|pattern|Description|pattern..." as the tool writes it, in Qt's form: one entry
// "Description (pattern pattern)" each. A description that already ends with its patterns in
// parentheses stays as it is.
QStringList ToQtNameFilters(const std::string& filter);

// The date as the locale writes a short date; under the C or POSIX locale, which has no regional
// form of its own (cron, systemd), yyyy/MM/dd.
QString ShortDateText(const QDate& date, const QLocale& locale);

// The text as a plain-text widget holds it: each CrLf becomes a single line feed.
QString ShownText(const QString& exact);
// Caret positions (UTF-16 units) between the exact text and the shown one. A position between
// the CR and the LF of a pair maps to the end of the line break.
int ShownPosition(const QString& exact, int exactPosition);
int ExactPosition(const QString& exact, int shownPosition);
// The widget's text in the tool's terms: each line feed becomes CrLf.
QString ExactTextFromShown(const QString& shown);

}  // namespace quorvel::qt

// Small helpers for the text styles the windows share: secondary text, smaller sizes, monospace.
#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace ostrel {

// Dimmed text, as for footers and hints.
inline void setSecondary(QWidget* w) {
    QPalette p = w->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
}

// The widget's font scaled by `factor` (footnote, callout and title sizes).
inline void scaleFont(QWidget* w, double factor, QFont::Weight weight = QFont::Normal) {
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setWeight(weight);
    w->setFont(f);
}

inline QFont monospaceFont(double pointSize = 0) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (pointSize > 0) f.setPointSizeF(pointSize);
    return f;
}

}  // namespace ostrel

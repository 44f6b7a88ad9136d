#pragma once
// What the web content door (forms/WebContentHtml) promises of what it
// writes, checked by reading the markup again with a reader of its own (the
// door writes one canonical form, so the reader can be strict): text holds
// no '<' (markup characters of text are references); every tag is a start
// tag "<name attribute="value" ...>" or an end tag "</name>" of an element
// of the door's set, with attributes of its set, values quoted without '"'
// and addresses of the kinds allowed; every element but the void ones is
// ended, in order; no more elements and no deeper nesting than the budget
// allows. Header only: the libFuzzer target and the tests share it.
//
//     const WebHtmlReading reading = ReadWebHtml(WebContentHtml::Fragment(html, budget));
//     EXPECT_EQ(reading.problem, std::string());

#include "forms/WebContentHtml.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <string>

struct WebHtmlReading {
    std::string problem; // empty when the markup holds every promise
    int elements = 0;
    int depth = 0; // the deepest nesting
};

inline WebHtmlReading ReadWebHtml(const QString& markup)
{
    static const QSet<QString> elements = {"a", "abbr", "b", "big", "blockquote", "br", "center", "cite",
        "code", "dd", "del", "div", "dl", "dt", "em", "font", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i",
        "img", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s", "samp", "small", "span", "strike",
        "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "tt", "u", "ul", "var"};
    static const QSet<QString> voids = {"br", "hr", "img", "wbr"};
    static const QSet<QString> attributes = {
        "id", "class", "href", "src", "alt", "width", "height", "color", "size", "align", "valign"};
    WebHtmlReading reading;
    QStringList open;
    const auto fail = [&](const QString& why, int at) {
        reading.problem =
            (why + QStringLiteral(" at %1: ").arg(at) + markup.mid(qMax(0, at - 20), 60)).toStdString();
        return reading;
    };
    int i = 0;
    while (i < markup.size()) {
        if (markup[i] == QLatin1Char('>'))
            return fail(QStringLiteral("a '>' in text"), i);
        if (markup[i] != QLatin1Char('<')) {
            ++i;
            continue;
        }
        const int end = markup.indexOf(QLatin1Char('>'), i);
        if (end < 0)
            return fail(QStringLiteral("a tag without its end"), i);
        const QString tag = markup.mid(i + 1, end - i - 1);
        if (tag.startsWith(QLatin1Char('/'))) {
            const QString name = tag.mid(1);
            if (open.isEmpty() || open.last() != name)
                return fail(QStringLiteral("an end tag of no open element"), i);
            open.removeLast();
        } else {
            const int space = tag.indexOf(QLatin1Char(' '));
            const QString name = space < 0 ? tag : tag.left(space);
            if (!elements.contains(name) && name != QLatin1String("wbr"))
                return fail(QStringLiteral("an element outside the set"), i);
            // The attributes: name="value" pairs, each value without '"'.
            QString rest = space < 0 ? QString() : tag.mid(space);
            while (!rest.isEmpty()) {
                if (!rest.startsWith(QLatin1Char(' ')))
                    return fail(QStringLiteral("a malformed attribute"), i);
                const int equals = rest.indexOf(QLatin1String("=\""));
                if (equals < 0)
                    return fail(QStringLiteral("an attribute without a quoted value"), i);
                const QString attribute = rest.mid(1, equals - 1);
                const int close = rest.indexOf(QLatin1Char('"'), equals + 2);
                if (close < 0 || !attributes.contains(attribute))
                    return fail(QStringLiteral("an attribute outside the set"), i);
                const QString value = rest.mid(equals + 2, close - equals - 2);
                if (value.contains(QLatin1Char('<')))
                    return fail(QStringLiteral("a '<' in a value"), i);
                if ((attribute == QLatin1String("href") && !value.startsWith(QLatin1String("http://")) &&
                        !value.startsWith(QLatin1String("https://")) &&
                        !value.startsWith(QLatin1String("mailto:"))) ||
                    (attribute == QLatin1String("src") && !value.startsWith(QLatin1String("http://")) &&
                        !value.startsWith(QLatin1String("https://"))))
                    return fail(QStringLiteral("an address of a kind not loaded"), i);
                rest = rest.mid(close + 1);
            }
            ++reading.elements;
            reading.depth = qMax(reading.depth, static_cast<int>(open.size()) + 1);
            if (!voids.contains(name))
                open.append(name);
        }
        i = end + 1;
    }
    if (!open.isEmpty())
        return fail(QStringLiteral("elements left open"), markup.size());
    if (reading.elements > WebContentHtml::Budget::kMaxElements)
        return fail(QStringLiteral("more elements than the budget"), markup.size());
    if (reading.depth > WebContentHtml::Budget::kMaxDepth)
        return fail(QStringLiteral("nested deeper than the budget"), markup.size());
    return reading;
}

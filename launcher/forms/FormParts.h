#pragma once
// Small pieces the hand-written designer forms share: naming an object as it
// is created, the standard expanding spacers and the raised panel frame.

#include <QFrame>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QString>

namespace FormParts {

// Sets the object name and hands the object back, so a member is created,
// named and assigned in one line.
template <class T> T* Named(T* object, const char* name)
{
    object->setObjectName(QString::fromUtf8(name));
    return object;
}

template <class T> T* Named(T* object, const QString& name)
{
    object->setObjectName(name);
    return object;
}

inline QSpacerItem* HorizontalSpacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

inline QSpacerItem* VerticalSpacer()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// A styled, raised panel.
inline QFrame* PanelFrame(QWidget* parent, const char* name)
{
    QFrame* frame = Named(new QFrame(parent), name);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

} // namespace FormParts

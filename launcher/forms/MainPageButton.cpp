/*
 * A QPushButton with only the parent constructor, kept as a type of its own.
 */
#include "forms/MainPageButton.h"

MainPageButton::MainPageButton(QWidget* parent) : QPushButton(parent)
{
}

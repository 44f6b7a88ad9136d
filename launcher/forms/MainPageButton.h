#pragma once
// The push-button type of the main window's page buttons. It adds no
// behaviour; it exists so style sheets can select these buttons by the type
// name "MainPageButton".

#include <QPushButton>

class MainPageButton : public QPushButton {
    Q_OBJECT
public:
    explicit MainPageButton(QWidget* parent = nullptr);
};

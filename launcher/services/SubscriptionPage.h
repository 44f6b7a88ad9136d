#pragma once
// The main window's subscription page as the game client starter sees it:
// the list whose selection decides which buttons show, and those buttons. The
// main window implements it (app/Patcher.h); a starter whose QObject parent
// implements it sets that page. GUI thread only.

class QTreeWidget;

class SubscriptionPage {
public:
    // The page's subscription list (treSubscriptions); null before the form
    // is built.
    virtual QTreeWidget* SubscriptionList() const = 0;
    // Enables and shows the page's buttons for the selection: the choose
    // button enabled by `play` and always shown, the purchase, reactivate and
    // account buttons each enabled and shown by its own flag.
    virtual void ShowSubscriptionButtons(bool play, bool purchase, bool reactivate, bool inaccessible) = 0;

protected:
    SubscriptionPage() = default;
    SubscriptionPage(const SubscriptionPage&) = delete;
    SubscriptionPage& operator=(const SubscriptionPage&) = delete;
    ~SubscriptionPage() = default;
};

#pragma once
// The main window's card table as the company store sees it: cards from the server are written
// into a slot only while nobody edits it and no run uses it, and the file is written at once.
#include "company/company.h"

namespace k7t {

class TForm1;

class WindowCards : public company::LocalCards {
public:
    explicit WindowCards(TForm1* form) : m_form(form) {}
    const CardRecord& card(int slot) const override;
    bool isEditing(int slot) const override;
    bool storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason) override;

private:
    TForm1* m_form;
};

} // namespace k7t

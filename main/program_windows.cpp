#include "main/program_windows.h"

#include "company/company.h"
#include "ctrlForm/ctrlForm.h"
#include "ftiDialog/ftiDialog.h"
#include "main/company_cards.h"
#include "main/main.h"
#include "radio/radio.h"
#include "read_frm/read_frm.h"

namespace k7t {

ProgramWindows::ProgramWindows(LinkClock& clock) : form1(std::make_unique<TForm1>())
{
    form1->linkClock = &clock;
    if (form1->startFailed())
        return;
    ftdiDialog = std::make_unique<TftdiDialog>(form1.get());
    form2 = std::make_unique<TForm2>(form1.get());
    form4 = std::make_unique<TForm4>(form1.get(), clock);
    radioForm = std::make_unique<TRadioForm>(form1.get(), form1.get(), clock);
    form1->adoptWindows(ftdiDialog.get(), form2.get(), form4.get(), radioForm.get());
    windowCards = std::make_unique<WindowCards>(form1.get());
    companyStore = std::make_unique<company::CompanyStore>(windowCards.get());
    // The status line, the grid's marks, the password box and the company's windows follow it.
    form1->setCompanyStore(companyStore.get());
}

ProgramWindows::~ProgramWindows()
{
    // The company store goes first (its engine writes into the main window's table), then the
    // windows the main window holds, then the main window.
    if (form1)
        form1->setCompanyStore(nullptr);
    companyStore.reset();
    windowCards.reset();
    if (form1)
        form1->adoptWindows(nullptr, nullptr, nullptr, nullptr);
    radioForm.reset();
    form4.reset();
    form2.reset();
    ftdiDialog.reset();
    form1.reset();
}

bool ProgramWindows::startFailed() const
{
    return form1->startFailed();
}

} // namespace k7t

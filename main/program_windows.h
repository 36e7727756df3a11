#pragma once
// The windows of one run of the program, made and wired in one place: the program entry
// and the tests that check the wiring both use it, so that a callback set only on one of
// the two ways of making a window cannot go unnoticed.
#include "link/link_clock.h"

#include <memory>

namespace k7t {

class TForm1;
class TftdiDialog;
class TForm2;
class TForm4;
class TRadioForm;
class WindowCards;
namespace company {
class CompanyStore;
}

class ProgramWindows {
public:
    // The main window first (it loads the card database); when it could not start, no other
    // window is made. Then the cable selection dialog, the read-data window and the two service
    // windows, handed to the main window, and the company store. The links run on clock.
    explicit ProgramWindows(LinkClock& clock = systemClock());
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    bool startFailed() const;

    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TftdiDialog> ftdiDialog;
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm4> form4;
    std::unique_ptr<TRadioForm> radioForm;
    // The company store over the main window's card table; started by the program entry
    // (it stays off until then, and the program works on its files alone).
    std::unique_ptr<WindowCards> windowCards;
    std::unique_ptr<company::CompanyStore> companyStore;
};

} // namespace k7t

list(APPEND K7T_CORE_SOURCES
  journal/journal.cpp journal/journal.h
  journal/journal_store.cpp journal/journal_store.h
  journal/compare.cpp journal/compare.h
  journal/journal_model.cpp journal/journal_model.h
)
list(APPEND K7T_UI_SOURCES
  journal/dialogs.cpp journal/dialogs.h
  journal/compare_form.cpp journal/compare_form.h journal/compare_form.ui
  journal/journal_form.cpp journal/journal_form.h journal/journal_form.ui
)

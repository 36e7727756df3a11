list(APPEND K7T_CORE_SOURCES
  journal/journal.cpp journal/journal.h
  journal/compare.cpp journal/compare.h
  journal/journal_model.cpp journal/journal_model.h
)

list(APPEND K7T_CORE_SOURCES
  journal/journal.cpp journal/journal.h
  journal/journal_store.cpp journal/journal_store.h
)

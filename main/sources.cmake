list(APPEND K7T_CORE_SOURCES
  main/text1251.cpp main/text1251.h
  main/card_record.cpp main/card_record.h
  main/ole_date.cpp main/ole_date.h
  main/command_line.cpp main/command_line.h
  main/atomic_file.cpp main/atomic_file.h
  main/messages.cpp main/messages.h
  main/card_store.cpp main/card_store.h
  main/int_parse.cpp main/int_parse.h
  main/editor_rules.cpp main/editor_rules.h
  main/radio_store.cpp main/radio_store.h
)
list(APPEND K7T_UI_SOURCES
  main/message_box.cpp main/message_box.h
  main/validators.cpp main/validators.h
  main/grid_model.cpp main/grid_model.h
  main/main.cpp main/main.h main/main.ui
  main/window_geometry.cpp main/window_geometry.h
  main/main_link.cpp
  main/workers.cpp main/workers.h
  main/service_log.cpp main/service_log.h
  main/main_service.cpp
  main/main_company.cpp
  main/stop_signals.cpp main/stop_signals.h
  main/program_icon.cpp main/program_icon.h
  main/program_windows.cpp main/program_windows.h
  main/company_cards.cpp main/company_cards.h
)

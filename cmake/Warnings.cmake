add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wsuggest-override
  $<$<BOOL:${ORVANE_WERROR}>:-Werror>)

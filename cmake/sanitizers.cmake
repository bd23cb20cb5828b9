# ZELBOR_SANITIZE=address,undefined or thread builds every target with those sanitizers.
if(ZELBOR_SANITIZE)
  add_compile_options(-fsanitize=${ZELBOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZELBOR_SANITIZE})
endif()

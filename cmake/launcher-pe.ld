/* The launcher's Windows image in four sections: code, constants and imports
   read-only together; the script block and the other data writable; the
   relocations that let it load anywhere; the resources. Every section is padded to 512 bytes
   in the file and has a header of its own, and every launcher is a copy. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
    *(.rdata) *(SORT(.rdata$*))
    /* The import tables; the loader makes the address table writable while it
       fills it in. Outside a section of their own the linker finds the import
       directory and the address table by these symbols. */
    ".idata$2" = . - __image_base__;
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    . = ALIGN(8);
    ".idata$4" = . - __image_base__;
    KEEP (SORT(*)(.idata$4))
    ".idata$5" = . - __image_base__;
    __IAT_start__ = .;
    SORT(*)(.idata$5)
    __IAT_end__ = .;
    ".idata$6" = . - __image_base__;
    KEEP (SORT(*)(.idata$6))
    KEEP (SORT(*)(.idata$7))
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(SORT(.data$*))
    /* A few words of zeros: cheaper here than in a section of their own. */
    *(.bss) *(COMMON)
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /* The resources last (windres makes them; the linker builds their
     directory and points the header at it): a resource editor rewrites this
     section alone and can grow it only at the end of the file. */
  .rsrc BLOCK(__section_alignment__) :
  {
    *(.rsrc) *(SORT(.rsrc$*))
  }
  /DISCARD/ :
  {
    *(.eh_frame*) *(.pdata*) *(.xdata*) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*) *(.debug*) *(.zdebug*)
  }
}

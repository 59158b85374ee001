/* The ARM64 build's relocation table, without a fixup (two entries of type 0,
   which the loader skips, pad the block to a multiple of four bytes). The
   system moves an image to a random address only when it has one, the code
   addresses everything relative to itself, and lld would put a table of its
   own after the resources, which must end the file. Its section sorts last
   among the constants, so the table ends the code's section; after the link
   cmake/pe-finish.py --relocations points the header's relocation entry here
   and gives the block the page it lies in. */
    .section .rdata$zrelocations, "dr"
    .p2align 2
    .globl ls_relocations
ls_relocations:
    .long 0, 12
    .short 0, 0

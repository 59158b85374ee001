/* The program's resources: its manifest alone (type 24, id 1, US English),
   the directory laid out as the system reads it. It sits with the constants in
   the read-only section: a section of its own would cost every launcher a
   padded 512-byte block. The build points the header's resource entry at the
   directory's first byte (cmake/pe-finish.py). Offsets inside the directory
   count from that byte; the one to the text is an address in the image. */
    .section .rdata$zresources, "dr"
    .p2align 2
/* A relocation table without a fixup (two entries that only pad its block):
   the 64-bit code addresses everything relative to itself and the linker
   makes no table for it, but the system moves an image to a random address
   only when it has one. Where the link made none, cmake/pe-finish.py points
   the header's relocation entry here and gives the block the page it lies in.
   The resource directory must follow it directly. */
ls_relocations:
    .long 0, 12
    .short 0, 0
    .globl ls_resources
ls_resources:
    .long 0, 0
    .short 0, 0, 0, 1
    .long 24, 0x80000000 + (by_id - ls_resources)
by_id:
    .long 0, 0
    .short 0, 0, 0, 1
    .long 1, 0x80000000 + (by_language - ls_resources)
by_language:
    .long 0, 0
    .short 0, 0, 0, 1
    .long 0x409, text_entry - ls_resources
text_entry:
    .rva manifest
    .long manifest_end - manifest
    .long 0, 0
manifest:
    .incbin LS_MANIFEST
manifest_end:

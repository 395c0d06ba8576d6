/* Guest programs: code from 0x08804000, where the PSP loads an executable.
   Two loadable segments (code and read-only data, then data), so relocatable
   modules made from the result carry relocations against both. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0x08804000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .sceStub.text : { *(.sceStub.text) } :text
  .rodata.sceModuleInfo : { KEEP(*(.rodata.sceModuleInfo)) } :text
  .lib.ent : { __lib_ent_top = .; KEEP(*(.lib.ent)) __lib_ent_bottom = .; } :text
  .lib.stub : { __lib_stub_top = .; KEEP(*(.lib.stub)) __lib_stub_bottom = .; } :text
  .rodata.sceNid : { KEEP(*(.rodata.sceNid)) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(16);
  .data : { *(.data .data.*) } :data
  /* gp for code that uses it; -G0 keeps the compiler from relying on it. */
  .sdata : { _gp = . + 0x7FF0; *(.sdata .sdata.*) } :data
  .bss : {
    __bss_start = .;
    *(.sbss .sbss.* .bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } :data
  _end = .;

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.mdebug.*)
    *(.gnu.attributes) *(.comment) *(.note .note.*) *(.eh_frame)
  }
}

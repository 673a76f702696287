SECTIONS { .kp_outside : { *(.kp_outside) } } INSERT AFTER .text;

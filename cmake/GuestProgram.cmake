# Guest program build rules (filled by the guest test kit).

// Shown above the whole HUD after the service refused to renew the sign-in.

export function SignedOutNotice() {
  return (
    <div
      class="pointer-events-none absolute inset-0 z-60 flex items-center justify-center"
      data-slot="signed-out"
    >
      <div class="rounded-[3px] bg-tile-dark px-[18px] py-[12px] font-sans shadow-[inset_0_0_0_1px_var(--color-hair)]">
        <div class="flex items-center gap-[8px]">
          <span aria-hidden="true" class="h-[6px] w-[6px] shrink-0 rounded-[1px] bg-rust" />
          <span class="text-[17px] font-medium leading-tight text-white">Signed out</span>
        </div>
        <div class="mt-[4px] text-[15px] font-normal leading-tight text-white-70">
          Open Velmor settings to sign in again
        </div>
      </div>
    </div>
  );
}
